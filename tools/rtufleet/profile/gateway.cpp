#include "tools/rtufleet/profile/gateway.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "link/login.h"

namespace rtusim::profile {

std::string registration_text(const gateway_settings& gateway, std::string_view id,
                              std::string_view auth, std::string_view parser, long number) {
  if (!gateway.registration) return link::build_login_text(id, auth, parser);
  const std::string& pattern = *gateway.registration;
  std::string text;
  for (std::size_t k = 0; k < pattern.size();) {
    const auto fill = [&](std::string_view name, std::string_view value) {
      if (pattern.compare(k, name.size(), name) != 0) return false;
      text += value;
      k += name.size();
      return true;
    };
    if (fill("{id}", id) || fill("{auth}", auth) || fill("{parser}", parser) ||
        fill("{n}", std::to_string(number))) {
      continue;
    }
    text += pattern[k++];
  }
  return text;
}

session::session_settings session_settings_of(const gateway_settings& gateway, int heartbeat_s,
                                              std::string_view registration) {
  session::session_settings settings;
  if (gateway.heartbeat)
    settings.heartbeat.assign(gateway.heartbeat->begin(), gateway.heartbeat->end());
  settings.heartbeat_period = std::chrono::seconds(gateway.heartbeat_s.value_or(heartbeat_s));
  settings.fixed_heartbeat = gateway.heartbeat_when == heartbeat_mode::fixed;
  if (gateway.restart_after_s)
    settings.restart_after = std::chrono::seconds(*gateway.restart_after_s);
  if (gateway.registration_when != registration_mode::once) {
    settings.before_each_answer.assign(registration.begin(), registration.end());
  }
  return settings;
}

std::vector<fleet::timed_piece> serial_pieces(const serial_line& line,
                                              std::span<const std::uint8_t> answer) {
  const std::size_t size = line.packing_bytes > 0 ? line.packing_bytes : answer.size();
  const double byte_us = 1e6 * line.bits_per_byte / line.baud;
  std::vector<fleet::timed_piece> pieces;
  // Times are counted from the answer's start and rounded once each, so the pieces add up to the
  // whole answer's time without the rounding of each piece piling up.
  long long sent_us = 0;
  for (std::size_t from = 0; from < answer.size(); from += size) {
    const std::size_t to = std::min(answer.size(), from + size);
    const auto done_us = std::llround(byte_us * static_cast<double>(to));
    pieces.push_back({std::chrono::microseconds(done_us - sent_us),
                      std::vector<std::uint8_t>(answer.begin() + static_cast<std::ptrdiff_t>(from),
                                                answer.begin() + static_cast<std::ptrdiff_t>(to))});
    sent_us = done_us;
  }
  return pieces;
}

std::vector<fleet::timed_piece> serial_pieces(const serial_line& line,
                                              std::vector<fleet::timed_piece> pieces) {
  std::vector<fleet::timed_piece> timed;
  for (const fleet::timed_piece& piece : pieces) {
    std::vector<fleet::timed_piece> through = serial_pieces(line, piece.bytes);
    if (through.empty()) continue;
    through.front().after += piece.after;
    timed.insert(timed.end(), std::make_move_iterator(through.begin()),
                 std::make_move_iterator(through.end()));
  }
  return timed;
}

}  // namespace rtusim::profile
