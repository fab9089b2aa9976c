/*
 * Checks the text that device ids are made from and puts a device's number into it. Both public
 * functions walk the format from the left with the same placeholder reader, so they agree on what
 * gets replaced. The check has to come first, because the formatter copies whatever is not a
 * placeholder, braces included.
 */
#include "tools/rtufleet/device_ids.h"

#include <cstddef>

namespace rtusim::fleet {

namespace {

// One "{n}" or "{n:0W}" at the front of text: its length and its width (0: no padding), or a
// length of 0 when it is not one.
struct placeholder {
  std::size_t length = 0;
  int width = 0;
};

placeholder read_placeholder(std::string_view text) {
  if (text.starts_with("{n}")) return {3, 0};
  if (!text.starts_with("{n:0")) return {};
  int width = 0;
  std::size_t at = 4;
  // At most two digits are read: {n:020} gives width 20 and length 7, while a third digit stands
  // where the brace is due and is refused.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && at < 6; ++at) {
    width = width * 10 + (text[at] - '0');
  }
  if (at == 4 || at >= text.size() || text[at] != '}' || width < 1 || width > 20) return {};
  return {at + 1, width};
}

}  // namespace

std::string id_format_error(std::string_view format) {
  bool numbered = false;
  for (std::size_t at = 0; at < format.size();) {
    const placeholder p = read_placeholder(format.substr(at));
    if (p.length > 0) {
      numbered = true;
      at += p.length;
      continue;
    }
    const char c = format[at];
    if (c == '{' || c == '}') return "a brace that is not part of {n} or {n:0W} (W from 1 to 20)";
    if (c == '#' || c == '*') return "'#' and '*' cannot stand in a login text";
    ++at;
  }
  return numbered ? "" : "no {n}: every device would have the same id";
}

std::string format_device_id(std::string_view format, long number) {
  std::string id;
  for (std::size_t at = 0; at < format.size();) {
    const placeholder p = read_placeholder(format.substr(at));
    if (p.length == 0) {
      id += format[at++];
      continue;
    }
    const std::string digits = std::to_string(number);
    // A number longer than the width stays whole: 123 under {n:02} gives 123.
    if (static_cast<int>(digits.size()) < p.width) {
      id.append(static_cast<std::size_t>(p.width) - digits.size(), '0');
    }
    id += digits;
    at += p.length;
  }
  return id;
}

}  // namespace rtusim::fleet
