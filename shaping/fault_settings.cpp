/*
 * Tells whether the settings can cause a fault: probabilities, schedules and delays count, while
 * companions such as stray_bytes or split_gap, nonzero by default, do not.
 */
#include "shaping/fault_settings.h"

namespace rtusim::shaping {

bool fault_settings::any() const {
  return drop > 0 || crc > 0 || wrong_unit > 0 || wrong_function > 0 || exception > 0 ||
         stray > 0 || split > 0 || merge > 0 || merge_heartbeat > 0 || delay.count() > 0 ||
         delay_jitter.count() > 0 || close > 0 || reset > 0 || close_after > 0 || reset_after > 0 ||
         half_open > 0 || slow_login > 0 || wrong_code > 0 || garbled_login > 0;
}

}  // namespace rtusim::shaping
