/*
 * Checks tables of id formats: those that must be accepted are compared with the exact id they
 * give, and those that must be refused need only give some reason.
 */
#include "tools/rtufleet/device_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtusim::fleet {
namespace {

struct id_case {
  const char* format;
  long number;
  std::string id;
};

TEST(format_device_id, puts_the_number_in_with_its_padding) {
  // The width is a minimum and cuts nothing off: 123456 under {n:05} keeps its six digits.
  const std::vector<id_case> cases = {
      {"dev{n:05}", 1, "dev00001"},
      {"dev{n:05}", 123456, "dev123456"},
      {"{n}", 42, "42"},
      {"meter-{n}-a", 7, "meter-7-a"},
      {"{n:03}/{n}", 5, "005/5"},
      {"{n:020}", 1, "00000000000000000001"},
      {"x{n:01}", 9, "x9"},
  };
  for (const id_case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(id_format_error(c.format), "");
    EXPECT_EQ(format_device_id(c.format, c.number), c.id);
  }
}

// The edges of the width sit on both sides of the two tables: 01 and 020 are taken above, while 0
// and 021 are refused here.
TEST(id_format_error, refuses_what_cannot_make_distinct_login_ids) {
  for (const char* format : {"dev", "", "{n", "{m}", "{n:5}", "{n:0}", "{n:021}", "{n:0x}", "a}{n}",
                             "{n}#", "*{n}", "{{n}}"}) {
    SCOPED_TRACE(format);
    EXPECT_NE(id_format_error(format), "");
  }
}

}  // namespace
}  // namespace rtusim::fleet
