/*
 * Turns the text of fault options and timed fleet events into settings the rest of the program can
 * use. A table pairs each fault key with a reader that checks one value and stores it, and both
 * the list form (key=value,...) and the single key form go through that table. Errors travel as
 * text: an empty string means success, anything else tells the user what was expected. Values are
 * stored as they are read, so after an error the settings or the event may already hold the parts
 * that came before it.
 */
#include "tools/rtufleet/faults.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <vector>

namespace rtusim::fleet {

namespace {

constexpr auto longest_duration = std::chrono::hours(24);
constexpr int most_stray_bytes = 64;
constexpr int most_split_pieces = 64;

const char* const duration_form = "a duration with its unit, such as 200ms, 1.5s or 500us";

// A number with its unit, us, ms or s, from 0 to a day.
bool read_duration(std::string_view text, microseconds& duration) {
  // The number is read up to the first character that cannot belong to it, and the rest has to be
  // exactly a unit. 1.5s gives 1.5 and "s", so 1500000 microseconds; a bare 200 is refused.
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
  // Written as a negation so that NaN, which from_chars can read, fails it as a negative number
  // does. The upper bound also keeps the cast below in range; that cast drops fractions of a
  // microsecond. The target is written only on success.
  if (!(value >= 0) || value > static_cast<double>(microseconds(longest_duration).count())) {
    return false;
  }
  duration = microseconds(static_cast<std::int64_t>(value));
  return true;
}

// The number has to fill the whole text, so 0.5x or a trailing space is refused.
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

// Makes a reader for one field, held as a member pointer, so a single body serves every
// probability key. The text it returns names only the expected form; the caller adds what was
// wrong.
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

// The range is checked on the long before it is narrowed, so low and high must fit the field's
// type.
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
  // Without a tilde, substr takes the whole text as the delay. The jitter then becomes zero, so a
  // later delay=200ms also clears the jitter of an earlier delay=200ms~50ms.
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

// Built on first use and constant from then on, so the pointers find_key hands out stay good. A
// new fault needs only a row here: lookup and the key list in the error messages both follow the
// table.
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

// Names match exactly, case included; null when there is no such key.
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

}  // namespace

// Items are applied from left to right, so a key given twice keeps its last value. A comma at the
// end leaves an empty item, which is refused for having no value.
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

// Unlike the list form, the message does not repeat the key or value, so the caller has to say
// which input it is about.
std::string read_fault_value(std::string_view key, std::string_view value,
                             fault_settings& settings) {
  const fault_key* found = find_key(key);
  if (found == nullptr) return "a fault key (the keys: " + known_keys() + ")";
  return found->read(value, settings);
}

// Traced with 30s:10%:silent=30s: the first colon ends the time, "%:" ends the share, which
// becomes 0.1, and silent=30s is left as the action.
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
  // Set before the search so that an event without a share concerns the whole fleet, whatever the
  // caller's struct held.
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
    // Zero is tested after the conversion, so a positive value that truncates to nothing, such as
    // 0.5us, is refused too. Close and reset leave silent_for untouched.
    if (!read_duration(action.substr(silent.size()), event.silent_for) ||
        event.silent_for.count() == 0) {
      return std::string(action) + ": " + duration_form + ", above 0";
    }
  } else {
    return "no action " + quoted(action) + " (close, reset or silent=DURATION)";
  }
  return "";
}

}  // namespace rtusim::fleet
