#include "tools/rtufleet/learn/reassembly.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace rtusim::learn {

double stream_direction::time_at(std::size_t offset) const {
  const auto after =
      std::upper_bound(pieces.begin(), pieces.end(), offset,
                       [](std::size_t o, const piece_mark& p) { return o < p.offset; });
  return after == pieces.begin() ? 0 : std::prev(after)->time;
}

namespace {

struct held_segment {
  std::vector<std::uint8_t> bytes;
  double time = 0;
  std::size_t frame = 0;
};

// One direction being put together: offsets count from its first sequence number, in 64 bits so
// that a wrap of the 32-bit numbers is only a step on.
struct direction_builder {
  std::optional<std::uint32_t> first_sequence;
  std::uint64_t next = 0;
  std::map<std::uint64_t, held_segment> held;
  stream_direction built;

  std::uint64_t offset_of(std::uint32_t sequence) const {
    const std::uint32_t relative = sequence - *first_sequence;
    constexpr std::uint64_t wrap = std::uint64_t{1} << 32;
    std::uint64_t candidate = (next & ~(wrap - 1)) | relative;
    // The nearest to where the stream stands, a wrap either side.
    if (candidate > next && candidate - next > wrap / 2 && candidate >= wrap) candidate -= wrap;
    if (candidate < next && next - candidate > wrap / 2) candidate += wrap;
    return candidate;
  }

  void append(std::span<const std::uint8_t> bytes, double time, std::size_t frame) {
    if (bytes.empty()) return;
    built.pieces.push_back({built.bytes.size(), time, frame});
    built.bytes.insert(built.bytes.end(), bytes.begin(), bytes.end());
    next += bytes.size();
  }

  // Delivers what is held and now follows on; the bytes became readable when the segment that
  // closed the hole came, at time.
  void deliver_held(double time) {
    while (!held.empty() && held.begin()->first <= next) {
      auto node = held.extract(held.begin());
      const std::uint64_t end = node.key() + node.mapped().bytes.size();
      if (end <= next) {
        ++built.retransmitted;
        continue;
      }
      const auto& bytes = node.mapped().bytes;
      append(std::span(bytes).subspan(static_cast<std::size_t>(next - node.key())),
             std::max(time, node.mapped().time), node.mapped().frame);
    }
  }

  void take(const tcp_segment& s) {
    // A SYN takes one sequence number before the data.
    const std::uint32_t data_sequence = s.syn ? s.sequence + 1 : s.sequence;
    if (!first_sequence) {
      if (s.payload.empty() && !s.syn) return;  // a bare ACK says nothing of where data starts
      first_sequence = data_sequence;
    }
    if (s.payload.empty()) return;
    const std::uint64_t at = offset_of(data_sequence);
    const std::uint64_t end = at + s.payload.size();
    if (end <= next) {
      ++built.retransmitted;
      return;
    }
    if (at <= next) {
      if (at < next) ++built.retransmitted;  // the front came before: the first copy stands
      append(std::span(s.payload).subspan(static_cast<std::size_t>(next - at)), s.time, s.frame);
      deliver_held(s.time);
      return;
    }
    auto [place, fresh] = held.try_emplace(at, held_segment{s.payload, s.time, s.frame});
    if (!fresh && place->second.bytes.size() < s.payload.size()) {
      place->second = {s.payload, s.time, s.frame};
    }
  }

  // At the end of the capture, what waits behind a hole that never filled follows the hole.
  stream_direction finish() {
    while (!held.empty()) {
      const std::uint64_t hole = held.begin()->first - next;
      built.gaps.push_back(built.bytes.size());
      built.missing += static_cast<std::size_t>(hole);
      next = held.begin()->first;
      deliver_held(held.begin()->second.time);
    }
    return std::move(built);
  }
};

struct stream_builder {
  endpoint low;  // the two ends in their order, so that both directions find one builder
  endpoint high;
  std::optional<bool> low_is_client;
  bool opened = false;
  bool closed = false;
  double start = 0;
  std::size_t first_frame = 0;
  direction_builder from_low;
  direction_builder from_high;

  tcp_stream finish() {
    tcp_stream s;
    const bool low_client = low_is_client.value_or(true);
    s.client = low_client ? low : high;
    s.server = low_client ? high : low;
    s.opened_in_capture = opened;
    s.closed_in_capture = closed;
    s.start = start;
    s.first_frame = first_frame;
    s.to_server = low_client ? from_low.finish() : from_high.finish();
    s.to_client = low_client ? from_high.finish() : from_low.finish();
    return s;
  }
};

}  // namespace

std::vector<tcp_stream> reassemble(std::span<const tcp_segment> segments) {
  std::vector<stream_builder> builders;
  std::map<std::pair<endpoint, endpoint>, std::size_t> open;
  for (const tcp_segment& s : segments) {
    const bool from_low = s.from < s.to;
    const auto key = from_low ? std::pair(s.from, s.to) : std::pair(s.to, s.from);
    auto found = open.find(key);
    const bool new_connection = s.syn && !s.ack;
    if (found != open.end() && new_connection && builders[found->second].closed) {
      open.erase(found);
      found = open.end();
    }
    if (found == open.end()) {
      if (s.payload.empty() && !s.syn) continue;  // the ACKs and FINs of a connection unseen
      stream_builder b;
      b.low = key.first;
      b.high = key.second;
      b.start = s.time;
      b.first_frame = s.frame;
      found = open.emplace(key, builders.size()).first;
      builders.push_back(std::move(b));
    }
    stream_builder& b = builders[found->second];
    if (s.syn) {
      b.opened = true;
      // The SYN's sender opened it; the SYN-ACK's receiver did.
      b.low_is_client = s.ack ? !from_low : from_low;
    } else if (!b.low_is_client && !s.payload.empty()) {
      // Seen from its middle: the end on the lower port listened, the other's being the port
      // its system gave it for the connect; on equal ports, the first to speak opened it.
      const bool sender_dialed = s.from.port == s.to.port || s.from.port > s.to.port;
      b.low_is_client = from_low == sender_dialed;
    }
    if (s.fin || s.rst) b.closed = true;
    (from_low ? b.from_low : b.from_high).take(s);
  }
  std::vector<tcp_stream> streams;
  streams.reserve(builders.size());
  for (stream_builder& b : builders) streams.push_back(b.finish());
  return streams;
}

}  // namespace rtusim::learn
