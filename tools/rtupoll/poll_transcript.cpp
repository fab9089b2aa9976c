/*
 * Turns each event into one transcript record: the event's value picks a row of a table, and the
 * row names the field for the detail, if it has one.
 */
#include "tools/rtupoll/poll_transcript.h"

namespace rtusim::rtupoll {

void poll_transcript::observe(std::string_view peer, std::string_view device, poll_event event,
                              std::span<const std::uint8_t> bytes, std::string_view detail) {
  struct kind {
    std::string_view name;
    std::string_view detail;  // the field the detail goes in
  };
  // The value of poll_event is the index, so the rows must keep its order; the assertion compares
  // the number only.
  static constexpr kind kinds[] = {{"connect", ""},      {"login", ""},      {"request", ""},
                                   {"answer", "status"}, {"error", "error"}, {"heartbeat", ""},
                                   {"close", "cause"}};
  static_assert(std::size(kinds) == static_cast<std::size_t>(poll_event::close) + 1);
  const kind& k = kinds[static_cast<std::size_t>(event)];
  if (k.detail.empty()) {
    out_.record(device, k.name, bytes, {{"peer", peer}});
  } else {
    out_.record(device, k.name, bytes, {{"peer", peer}, {k.detail, detail}});
  }
}

}  // namespace rtusim::rtupoll
