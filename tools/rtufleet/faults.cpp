#include "tools/rtufleet/faults.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include "link/heartbeat.h"
#include "modbus/crc16.h"
#include "modbus/master.h"

namespace rtusim::fleet {

namespace {

constexpr std::string_view fault_names[] = {
    "delay",           "drop",       "crc",        "unit",
    "function",        "exception",  "split",      "merge",
    "merge-heartbeat", "stray",      "close",      "reset",
    "half-open",       "slow-login", "wrong-code", "garbled-login"};
static_assert(std::size(fault_names) == fault_kinds);

constexpr auto longest_duration = std::chrono::hours(24);
constexpr int most_stray_bytes = 64;
constexpr int most_split_pieces = 64;

const char* const duration_form = "a duration with its unit, such as 200ms, 1.5s or 500us";

// A number with its unit, us, ms or s, from 0 to a day.
bool read_duration(std::string_view text, microseconds& duration) {
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return false;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  double scale = 0;
  if (unit == "us") {
    scale = 1;
  } else if (unit == "ms") {
    scale = 1e3;
  } else if (unit == "s") {
    scale = 1e6;
  } else {
    return false;
  }
  const double value = number * scale;
  if (!(value >= 0) || value > static_cast<double>(microseconds(longest_duration).count())) {
    return false;
  }
  duration = microseconds(static_cast<std::int64_t>(value));
  return true;
}

bool read_number(std::string_view text, double& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

bool read_whole(std::string_view text, long low, long high, long& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && number >= low &&
         number <= high;
}

using value_reader = std::function<std::string(std::string_view value, fault_settings&)>;

value_reader probability(double fault_settings::*field) {
  return [field](std::string_view value, fault_settings& settings) -> std::string {
    double p = 0;
    if (!read_number(value, p) || !(p >= 0 && p <= 1)) return "a probability from 0 to 1";
    settings.*field = p;
    return "";
  };
}

value_reader duration(microseconds fault_settings::*field) {
  return [field](std::string_view value, fault_settings& settings) -> std::string {
    if (!read_duration(value, settings.*field)) return duration_form;
    return "";
  };
}

template <typename Number>
value_reader whole(Number fault_settings::*field, long low, long high) {
  return [field, low, high](std::string_view value, fault_settings& settings) -> std::string {
    long number = 0;
    if (!read_whole(value, low, high, number)) {
      return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    }
    settings.*field = static_cast<Number>(number);
    return "";
  };
}

// "200ms" or "200ms~50ms": the delay and the most it strays either way.
std::string read_delay(std::string_view value, fault_settings& settings) {
  const std::size_t tilde = value.find('~');
  microseconds jitter{0};
  if (!read_duration(value.substr(0, tilde), settings.delay) ||
      (tilde != std::string_view::npos && !read_duration(value.substr(tilde + 1), jitter))) {
    return std::string(duration_form) + ", and after it ~ and the jitter (200ms~50ms)";
  }
  settings.delay_jitter = jitter;
  return "";
}

struct fault_key {
  std::string_view name;
  value_reader read;
};

const std::vector<fault_key>& fault_keys() {
  static const std::vector<fault_key> keys = {
      {"drop", probability(&fault_settings::drop)},
      {"crc", probability(&fault_settings::crc)},
      {"unit", probability(&fault_settings::wrong_unit)},
      {"function", probability(&fault_settings::wrong_function)},
      {"exception", probability(&fault_settings::exception)},
      {"exception-code", whole(&fault_settings::exception_code, 1, 255)},
      {"stray", probability(&fault_settings::stray)},
      {"stray-bytes", whole(&fault_settings::stray_bytes, 1, most_stray_bytes)},
      {"split", probability(&fault_settings::split)},
      {"split-pieces", whole(&fault_settings::split_pieces, 2, most_split_pieces)},
      {"split-gap", duration(&fault_settings::split_gap)},
      {"merge", probability(&fault_settings::merge)},
      {"merge-heartbeat", probability(&fault_settings::merge_heartbeat)},
      {"delay", read_delay},
      {"close", probability(&fault_settings::close)},
      {"reset", probability(&fault_settings::reset)},
      {"close-after", whole(&fault_settings::close_after, 0, 1000000000L)},
      {"reset-after", whole(&fault_settings::reset_after, 0, 1000000000L)},
      {"half-open", probability(&fault_settings::half_open)},
      {"half-open-for", duration(&fault_settings::half_open_for)},
      {"slow-login", probability(&fault_settings::slow_login)},
      {"slow-login-gap", duration(&fault_settings::slow_login_gap)},
      {"wrong-code", probability(&fault_settings::wrong_code)},
      {"garbled-login", probability(&fault_settings::garbled_login)},
  };
  return keys;
}

const fault_key* find_key(std::string_view name) {
  const auto& keys = fault_keys();
  const auto found =
      std::find_if(keys.begin(), keys.end(), [name](const fault_key& k) { return k.name == name; });
  return found == keys.end() ? nullptr : &*found;
}

std::string known_keys() {
  std::string names;
  for (const fault_key& key : fault_keys()) {
    names += names.empty() ? "" : ", ";
    names += key.name;
  }
  return names;
}

// The text in double quotes, made by appending: a quote put in front of a temporary string makes
// GCC 12 warn wrongly (-Wrestrict) in a Release build.
std::string quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

std::uint64_t draw_below(std::uint64_t bound, jitter_state& random) {
  return next_jitter(random) % bound;
}

void put_crc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = modbus::crc16_modbus(frame.data(), frame.size() - 2);
  frame[frame.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
  frame[frame.size() - 1] = static_cast<std::uint8_t>(crc & 0xFF);
}

// The answer as the fault makes it: well formed but for another unit or another read function
// (coils and discrete inputs, holding and input registers swap), an exception, or a bad CRC.
std::vector<std::uint8_t> altered_answer(const fault_settings& settings,
                                         const answer_faults& faults,
                                         std::span<const std::uint8_t> answer) {
  std::vector<std::uint8_t> frame(answer.begin(), answer.end());
  if (faults.kinds.has(fault_kind::exception)) {
    frame = {answer[0], static_cast<std::uint8_t>(answer[1] | modbus::exception_flag),
             settings.exception_code, 0, 0};
    put_crc(frame);
  } else if (faults.kinds.has(fault_kind::wrong_unit)) {
    frame[0] = static_cast<std::uint8_t>(frame[0] + 1);
    put_crc(frame);
  } else if (faults.kinds.has(fault_kind::wrong_function)) {
    frame[1] = static_cast<std::uint8_t>(frame[1] % 2 == 1 ? frame[1] + 1 : frame[1] - 1);
    put_crc(frame);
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

std::string_view fault_name(fault_kind kind) {
  return fault_names[static_cast<std::size_t>(kind)];
}

bool fault_settings::any() const {
  return drop > 0 || crc > 0 || wrong_unit > 0 || wrong_function > 0 || exception > 0 ||
         stray > 0 || split > 0 || merge > 0 || merge_heartbeat > 0 || delay.count() > 0 ||
         delay_jitter.count() > 0 || close > 0 || reset > 0 || close_after > 0 || reset_after > 0 ||
         half_open > 0 || slow_login > 0 || wrong_code > 0 || garbled_login > 0;
}

std::string read_fault_settings(std::string_view text, fault_settings& settings) {
  if (text.empty()) return "no faults given (key=value,...)";
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      return quoted(item) + " has no value (key=value)";
    }
    const std::string_view key = item.substr(0, equals);
    const fault_key* found = find_key(key);
    if (found == nullptr) {
      return "no fault " + quoted(key) + " (the keys: " + known_keys() + ")";
    }
    if (const std::string why = found->read(item.substr(equals + 1), settings); !why.empty()) {
      return std::string(item) + ": " + why;
    }
    if (comma == std::string_view::npos) return "";
    text.remove_prefix(comma + 1);
  }
}

std::string read_fault_value(std::string_view key, std::string_view value,
                             fault_settings& settings) {
  const fault_key* found = find_key(key);
  if (found == nullptr) return "a fault key (the keys: " + known_keys() + ")";
  return found->read(value, settings);
}

std::string read_fault_event(std::string_view text, fault_event& event) {
  const std::string form =
      " (T:ACTION or T:SHARE%:ACTION, such as 60s:reset or 30s:10%:silent=30s)";
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text) + ": no action" + form;
  if (!read_duration(text.substr(0, colon), event.at)) {
    return std::string(text.substr(0, colon)) + ": " + duration_form;
  }
  std::string_view action = text.substr(colon + 1);
  const std::size_t share_end = action.find("%:");
  event.share = 1;
  if (share_end != std::string_view::npos) {
    double percent = 0;
    if (!read_number(action.substr(0, share_end), percent) || !(percent > 0 && percent <= 100)) {
      return std::string(action.substr(0, share_end + 1)) + ": a share above 0% and up to 100%";
    }
    event.share = percent / 100;
    action.remove_prefix(share_end + 2);
  }
  constexpr std::string_view silent = "silent=";
  if (action == "close") {
    event.action = fleet_action::close;
  } else if (action == "reset") {
    event.action = fleet_action::reset;
  } else if (action.starts_with(silent)) {
    event.action = fleet_action::silent;
    if (!read_duration(action.substr(silent.size()), event.silent_for) ||
        event.silent_for.count() == 0) {
      return std::string(action) + ": " + duration_form + ", above 0";
    }
  } else {
    return "no action " + quoted(action) + " (close, reset or silent=DURATION)";
  }
  return "";
}

bool drawn(double probability, jitter_state& random) {
  if (probability <= 0) return false;
  if (probability >= 1) return true;
  return static_cast<double>(next_jitter(random) >> 11) * 0x1.0p-53 < probability;
}

answer_faults plan_answer(const fault_settings& s, jitter_state& random, long answer_number,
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
                                       std::vector<std::uint8_t>& held) {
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
    const auto heartbeat = link::heartbeat_bytes();
    bytes.insert(bytes.end(), heartbeat.begin(), heartbeat.end());
  }
  const std::size_t count =
      faults.kinds.has(fault_kind::split) ? static_cast<std::size_t>(settings.split_pieces) : 1;
  return cut(std::move(bytes), count, faults.delay, settings.split_gap);
}

login_faults plan_login(const fault_settings& s, jitter_state& random) {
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

std::vector<timed_piece> login_pieces(
    const fault_settings& settings, const login_faults& faults, std::string_view code,
    const std::function<std::string(std::string_view code)>& text_with) {
  std::string text = faults.kinds.has(fault_kind::wrong_code) ? text_with(std::string(code) + "x")
                                                              : text_with(code);
  if (text.empty()) return {};
  if (faults.kinds.has(fault_kind::garbled_login) && !text.empty()) {
    // A template may begin with the very byte drawn: the next one then, so the text does change.
    auto byte = static_cast<char>(faults.garble);
    while (byte == text[0] || byte == '*') byte = byte == '~' ? '!' : static_cast<char>(byte + 1);
    text[0] = byte;
  }
  const std::size_t count = faults.kinds.has(fault_kind::slow_login) ? text.size() : 1;
  return cut({text.begin(), text.end()}, count, microseconds{0}, settings.slow_login_gap);
}

}  // namespace rtusim::fleet
