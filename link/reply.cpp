#include "link/reply.h"

#include "link/heartbeat.h"

namespace rtusim::link {

reply read_reply(const modbus::request_frame& request, std::span<const std::uint8_t> bytes) {
  if (starts_with_heartbeat(bytes)) return {reply_kind::heartbeat, heartbeat_text.size()};
  // A heartbeat's start cannot be an answer's unless the unit is '*' itself.
  if (is_heartbeat_prefix(bytes) && (bytes.size() > 1 || request[0] != '*')) return {};
  const modbus::answer answer = modbus::read_answer(request, bytes);
  if (answer.status == modbus::answer_status::incomplete) return {};
  return {reply_kind::answer, answer.length, answer.status};
}

}  // namespace rtusim::link
