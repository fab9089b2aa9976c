#include "driver/process_list.h"

namespace rtusim {

// The process list reads the argument vector itself (/proc/PID/cmdline is its memory), and the
// caller has overwritten that already: there is no other copy to hide the secret from.
void hide_from_process_list(std::string_view) {}

}  // namespace rtusim
