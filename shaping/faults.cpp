#include "shaping/faults.h"

#include <algorithm>
#include <utility>

#include "modbus/crc16.h"
#include "modbus/functions.h"
#include "modbus/master.h"

namespace rtusim::shaping {

namespace {

// The function that does what this one does to another table, as a server might mistake it: a
// read of coils for one of discrete inputs, a single coil's write for a single register's, and
// back. An answer the table has no partner for (an exception) gets the code next to its own.
std::uint8_t other_function(std::uint8_t code) {
  const modbus::function_info* own = modbus::function_of(code);
  const modbus::function_info* partner = nullptr;
  for (const modbus::function_info& f : modbus::function_table) {
    if (own == nullptr || f.code == code || f.access != own->access ||
        own->access == modbus::function_access::other || f.fixed_length != own->fixed_length ||
        f.count_at != own->count_at || f.table == own->table) {
      continue;
    }
    if (partner == nullptr || (f.bits == own->bits && partner->bits != own->bits)) partner = &f;
  }
  if (partner != nullptr) return partner->code;
  return static_cast<std::uint8_t>(code % 2 == 1 ? code + 1 : code - 1);
}

// The answer as the fault makes it: well formed but for another unit or another function, an
// exception, or a bad CRC.
std::vector<std::uint8_t> altered_answer(const fault_settings& settings,
                                         const answer_faults& faults,
                                         std::span<const std::uint8_t> answer) {
  std::vector<std::uint8_t> frame(answer.begin(), answer.end());
  if (faults.kinds.has(fault_kind::exception)) {
    frame = {answer[0], static_cast<std::uint8_t>(answer[1] | modbus::exception_flag),
             settings.exception_code};
    modbus::put_crc(frame);
  } else if (faults.kinds.has(fault_kind::wrong_unit)) {
    frame[0] = static_cast<std::uint8_t>(frame[0] + 1);
    modbus::put_crc(std::span(frame));
  } else if (faults.kinds.has(fault_kind::wrong_function)) {
    frame[1] = other_function(frame[1]);
    modbus::put_crc(std::span(frame));
  } else if (faults.kinds.has(fault_kind::crc)) {
    frame.back() ^= faults.crc_flip;
  }
  return frame;
}

// Cuts the bytes into count pieces of nearly the same size, the first after the delay and each
// further one a gap after the one before.
std::vector<timed_piece> cut(std::vector<std::uint8_t> bytes, std::size_t count,
                             microseconds first_after, microseconds gap) {
  count = std::clamp<std::size_t>(count, 1, std::max<std::size_t>(bytes.size(), 1));
  if (count == 1) return {timed_piece{first_after, std::move(bytes)}};
  std::vector<timed_piece> pieces;
  std::size_t start = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t size = bytes.size() / count + (k < bytes.size() % count ? 1 : 0);
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(start);
    pieces.push_back(
        {k == 0 ? first_after : gap, {from, from + static_cast<std::ptrdiff_t>(size)}});
    start += size;
  }
  return pieces;
}

}  // namespace

answer_faults plan_answer(const fault_settings& s, draw_state& random, long answer_number,
                          bool holding) {
  answer_faults faults;
  // What ends the link or stalls it comes first: the answer is not sent then, whatever else.
  const std::pair<fault_kind, answer_fate> instead[] = {
      {fault_kind::close, answer_fate::closed},
      {fault_kind::reset, answer_fate::reset},
      {fault_kind::half_open, answer_fate::half_open},
      {fault_kind::drop, answer_fate::dropped}};
  const bool scheduled_close = s.close_after > 0 && answer_number == s.close_after;
  const bool scheduled_reset = s.reset_after > 0 && answer_number == s.reset_after;
  for (const auto& [kind, fate] : instead) {
    const bool hit = kind == fault_kind::close       ? scheduled_close || drawn(s.close, random)
                     : kind == fault_kind::reset     ? scheduled_reset || drawn(s.reset, random)
                     : kind == fault_kind::half_open ? drawn(s.half_open, random)
                                                     : drawn(s.drop, random);
    if (hit) {
      faults.kinds.add(kind);
      faults.fate = fate;
      return faults;
    }
  }
  // One change to the answer's bytes at most, so that a server counts each as one error.
  if (drawn(s.exception, random)) {
    faults.kinds.add(fault_kind::exception);
  } else if (drawn(s.wrong_unit, random)) {
    faults.kinds.add(fault_kind::wrong_unit);
  } else if (drawn(s.wrong_function, random)) {
    faults.kinds.add(fault_kind::wrong_function);
  } else if (drawn(s.crc, random)) {
    faults.kinds.add(fault_kind::crc);
    faults.crc_flip = static_cast<std::uint8_t>(1 + draw_below(255, random));
  }
  if (drawn(s.stray, random)) {
    faults.kinds.add(fault_kind::stray);
    // Never a '*': a server would wait for it to grow into a heartbeat.
    for (int k = 0; k < s.stray_bytes; ++k) {
      auto byte = static_cast<std::uint8_t>(draw_below(255, random));
      if (byte >= '*') ++byte;
      faults.stray.push_back(byte);
    }
  }
  if (!holding && drawn(s.merge, random)) {
    faults.kinds.add(fault_kind::merge);
  } else if (drawn(s.merge_heartbeat, random)) {
    faults.kinds.add(fault_kind::merge_heartbeat);
  }
  if (drawn(s.split, random)) faults.kinds.add(fault_kind::split);
  if (s.delay.count() > 0 || s.delay_jitter.count() > 0) {
    const std::int64_t jitter = s.delay_jitter.count();
    const auto offset = jitter > 0 ? static_cast<std::int64_t>(draw_below(
                                         static_cast<std::uint64_t>(2 * jitter + 1), random)) -
                                         jitter
                                   : 0;
    faults.delay = std::max(microseconds{0}, s.delay + microseconds{offset});
    if (faults.delay.count() > 0) faults.kinds.add(fault_kind::delay);
  }
  return faults;
}

std::vector<timed_piece> answer_pieces(const fault_settings& settings, const answer_faults& faults,
                                       std::span<const std::uint8_t> answer,
                                       std::vector<std::uint8_t>& held,
                                       std::span<const std::uint8_t> heartbeat) {
  if (faults.fate != answer_fate::sent) return {};
  std::vector<std::uint8_t> bytes;
  bytes.swap(held);
  const std::vector<std::uint8_t> frame = altered_answer(settings, faults, answer);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  bytes.insert(bytes.end(), faults.stray.begin(), faults.stray.end());
  if (faults.kinds.has(fault_kind::merge)) {
    held.swap(bytes);
    return {};
  }
  if (faults.kinds.has(fault_kind::merge_heartbeat)) {
    bytes.insert(bytes.end(), heartbeat.begin(), heartbeat.end());
  }
  const std::size_t count =
      faults.kinds.has(fault_kind::split) ? static_cast<std::size_t>(settings.split_pieces) : 1;
  return cut(std::move(bytes), count, faults.delay, settings.split_gap);
}

login_faults plan_login(const fault_settings& s, draw_state& random) {
  login_faults faults;
  if (drawn(s.slow_login, random)) faults.kinds.add(fault_kind::slow_login);
  if (drawn(s.wrong_code, random)) faults.kinds.add(fault_kind::wrong_code);
  if (drawn(s.garbled_login, random)) {
    faults.kinds.add(fault_kind::garbled_login);
    // A printable byte other than '*', so the text is refused at its first byte.
    auto byte = static_cast<std::uint8_t>('!' + draw_below('~' - '!', random));
    if (byte >= '*') ++byte;
    faults.garble = byte;
  }
  return faults;
}

std::vector<timed_piece> login_pieces(const fault_settings& settings, const login_faults& faults,
                                      std::span<const std::uint8_t> text,
                                      std::span<const std::uint8_t> with_wrong_code) {
  const auto chosen = faults.kinds.has(fault_kind::wrong_code) ? with_wrong_code : text;
  std::vector<std::uint8_t> bytes(chosen.begin(), chosen.end());
  if (bytes.empty()) return {};
  if (faults.kinds.has(fault_kind::garbled_login)) {
    // A template may begin with the very byte drawn: the next one then, so the text does change.
    std::uint8_t byte = faults.garble;
    while (byte == bytes[0] || byte == '*') {
      byte = byte == '~' ? std::uint8_t{'!'} : static_cast<std::uint8_t>(byte + 1);
    }
    bytes[0] = byte;
  }
  const std::size_t count = faults.kinds.has(fault_kind::slow_login) ? bytes.size() : 1;
  return cut(std::move(bytes), count, microseconds{0}, settings.slow_login_gap);
}

}  // namespace rtusim::shaping
