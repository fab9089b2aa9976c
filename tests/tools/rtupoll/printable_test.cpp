/*
 * Checks that text is made visible before it is printed: control bytes, high bytes and backslashes
 * become escapes, while other printable ASCII passes unchanged.
 */
#include "tools/rtupoll/printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::rtupoll {
namespace {

struct printable_case {
  const char* name;
  std::string text;
  std::string shown;
};

TEST(printable, escapes_every_byte_a_terminal_would_act_on) {
  // The nul case gives its length, 5, since a plain literal would end at the nul.
  const std::vector<printable_case> cases = {
      {"plain", "dev-01 parser_2", "dev-01 parser_2"},
      {"empty", "", ""},
      {"escape sequence", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"a forged line", "dev\nsummary\r\n", "dev\\nsummary\\r\\n"},
      {"tab and nul", std::string("a\tb\0c", 5), "a\\tb\\x00c"},
      {"delete and high bytes", "\x7f\x80\xc3\xa9\xff", "\\x7f\\x80\\xc3\\xa9\\xff"},
      {"backslash, so that the text reads back", "a\\x1b", "a\\\\x1b"},
  };
  for (const printable_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

// Tries all 256 byte values in one string, then shows that append_printable adds to the text it is
// given instead of replacing it.
TEST(printable, leaves_no_byte_outside_printable_ascii) {
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  const std::string shown = printable(every);
  for (const char c : shown) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
  }
  std::string appended = "name: ";
  append_printable(appended, "\n");
  EXPECT_EQ(appended, "name: \\n");
}

}  // namespace
}  // namespace rtusim::rtupoll
