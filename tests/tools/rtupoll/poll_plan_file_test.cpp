/*
 * Checks the reading of a TOML poll plan into a list of steps, through real files because
 * read_poll_plan takes a path. An empty return means success; otherwise the text starts with the
 * path and, for a fault inside the file, goes on with the line and what was expected there. Good
 * plans are checked field by field and malformed ones mostly by the exact message, so wording,
 * line numbers and the order of the reader's checks are all pinned here.
 */
#include "tools/rtupoll/poll_plan_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temporary_file.h"

namespace rtusim::rtupoll {
namespace {

TEST(poll_plan_file, reads_reads_of_several_tables_and_writes) {
  test::temporary_file file;
  // Covers a function given by name and by code, a step without a unit, and a write, whose count
  // comes from its values: two values give a count of 2.
  file.write(R"(# two blocks and a set point
[[step]]
name = "set_points"
function = "read_holding_registers"
unit = 7
address = 100
quantity = 3
interval_s = 1

[[step]]
name = "pump.state"
function = 2
address = 0
quantity = 16
interval_s = 0.25

[[step]]
name = "write-set-point"
function = "write_multiple_registers"
address = 100
values = [350, 1450]
interval_s = 0
)");
  std::vector<step_settings> steps;
  ASSERT_EQ(read_poll_plan(file.path, steps), "");
  ASSERT_EQ(steps.size(), 3U);
  EXPECT_EQ(steps[0].name, "set_points");
  EXPECT_EQ(steps[0].function, 3);
  EXPECT_EQ(steps[0].unit, 7);
  EXPECT_EQ(steps[0].address, 100);
  EXPECT_EQ(steps[0].count, 3);
  EXPECT_TRUE(steps[0].write_values.empty());
  EXPECT_DOUBLE_EQ(steps[0].interval_s, 1.0);
  EXPECT_EQ(steps[1].name, "pump.state");
  EXPECT_EQ(steps[1].function, 2);
  EXPECT_EQ(steps[1].unit, 1) << "the unit defaults to 1";
  EXPECT_EQ(steps[1].count, 16);
  EXPECT_DOUBLE_EQ(steps[1].interval_s, 0.25);
  EXPECT_EQ(steps[2].function, 16);
  EXPECT_EQ(steps[2].write_values, (std::vector<std::uint16_t>{350, 1450}));
  EXPECT_EQ(steps[2].count, 2);
  EXPECT_DOUBLE_EQ(steps[2].interval_s, 0.0);
}

TEST(poll_plan_file, the_example_plan_reads) {
  std::vector<step_settings> steps;
  // Ties the example plan to the reader: a change to the number of its steps, or to the name or
  // values of the last one, has to be matched here.
  ASSERT_EQ(read_poll_plan(std::string(RTUSIM_EXAMPLES) + "/poll_plan.toml", steps), "");
  ASSERT_EQ(steps.size(), 4U);
  EXPECT_EQ(steps[3].name, "pressure_set_point");
  EXPECT_EQ(steps[3].write_values, std::vector<std::uint16_t>{350});
}

// One faulty plan. The test puts the temporary file's path and a colon in front of why, as the
// path is not known until the file is made.
struct bad_plan {
  const char* name;
  std::string text;
  std::string why;  // after "FILE:"
};

TEST(poll_plan_file, a_malformed_plan_says_where_and_what_was_expected) {
  const std::string step = "[[step]]\nname = \"a\"\nfunction = 3\naddress = 0\n";
  const std::string read = step + "quantity = 1\n";
  const std::string functions =
      "read_coils, read_discrete_inputs, read_holding_registers, read_input_registers, "
      "write_single_coil, write_single_register, write_multiple_coils or "
      "write_multiple_registers (or its code)";
  // One fault is reported per plan. A missing key is placed at the line of its [[step]] table, a
  // wrong value at its own line. The misspelt intervals also leaves interval_s missing, yet the
  // unknown key is what is reported, so that check has to come first. The quantity limit is the
  // smaller of the function's own and what is left of the address space: 125 registers for
  // function 3, but 65536 - 65535 = 1 value from address 65535.
  const std::vector<bad_plan> cases = {
      {"empty", "", "1: expected at least one [[step]] table"},
      {"a step that is no table", "step = 3\n", "1: expected at least one [[step]] table"},
      {"another table", "[plan]\n",
       "1: plan: expected no such key here (a plan holds [[step]] tables)"},
      {"no name", "[[step]]\nfunction = 3\n", "1: step[0].name: expected the step's name"},
      {"a name with a space", "[[step]]\nname = \"a b\"\n",
       "2: step[0].name: expected a text of 1 to 64 letters, digits, '_', '-' or '.', such as "
       "\"flow_block\""},
      {"no function", "[[step]]\nname = \"a\"\n",
       "1: step[0].function: expected the step's function"},
      {"no address", "[[step]]\nname = \"a\"\nfunction = 3\n",
       "1: step[0].address: expected the step's first address"},
      {"no interval", read, "1: step[0].interval_s: expected the step's interval in seconds"},
      {"an unknown function",
       read + "interval_s = 1\n" +
           "[[step]]\nname = \"b\"\nfunction = "
           "\"read_holdings\"\naddress = 0\n"
           "interval_s = 1\n",
       "9: step[1].function: expected " + functions},
      {"a function of no table",
       step + "quantity = 1\ninterval_s = 1\n" +
           "[[step]]\nname = \"b\"\nfunction = 7\naddress = 0\n"
           "interval_s = 1\n",
       "9: step[1].function: expected " + functions},
      {"too many registers", step + "quantity = 126\ninterval_s = 1\n",
       "5: step[0].quantity: expected a whole number from 1 to 125"},
      {"beyond the last address",
       "[[step]]\nname = \"a\"\nfunction = 1\naddress = 65535\nquantity = 2\ninterval_s = 1\n",
       "5: step[0].quantity: expected a whole number from 1 to 1"},
      {"no quantity", step + "interval_s = 1\n",
       "1: step[0].quantity: expected how many values the read asks"},
      {"a read with values", read + "values = [1]\ninterval_s = 1\n",
       "6: step[0].values: expected no values: a read has a quantity"},
      {"a write with a quantity",
       "[[step]]\nname = \"a\"\nfunction = 6\naddress = 0\nquantity = 1\ninterval_s = 1\n",
       "5: step[0].quantity: expected no quantity: a write has values"},
      {"a coil written 2",
       "[[step]]\nname = \"a\"\nfunction = 5\naddress = 0\nvalues = [2]\ninterval_s = 1\n",
       "5: step[0].values: expected a list of 1 to 1 whole numbers from 0 to 1"},
      {"two values for one register",
       "[[step]]\nname = \"a\"\nfunction = 6\naddress = 0\nvalues = [1, 2]\ninterval_s = 1\n",
       "5: step[0].values: expected a list of 1 to 1 whole numbers from 0 to 65535"},
      {"a negative interval", read + "interval_s = -1\n",
       "6: step[0].interval_s: expected a number of seconds from 0 to 86400"},
      {"an interval as text", read + "interval_s = \"1\"\n",
       "6: step[0].interval_s: expected a number of seconds from 0 to 86400"},
      {"a misspelt key", read + "intervals = 1\n",
       "6: step[0].intervals: expected no such key here (name, function, unit, address, quantity, "
       "values, interval_s)"},
      {"a unit beyond 255", read + "unit = 256\ninterval_s = 1\n",
       "6: step[0].unit: expected a whole number from 0 to 255"},
      {"two steps of one name", read + "interval_s = 1\n" + read + "interval_s = 2\n",
       "8: step[1].name: expected a name no other step has"},
  };
  for (const bad_plan& c : cases) {
    SCOPED_TRACE(c.name);
    test::temporary_file file;
    file.write(c.text);
    std::vector<step_settings> steps;
    EXPECT_EQ(read_poll_plan(file.path, steps), file.path + ":" + c.why);
  }
}

TEST(poll_plan_file, a_file_that_is_no_plan_is_refused_with_the_reason) {
  test::temporary_file file;
  // The missing bracket makes this invalid TOML, so a parser's message follows "expected TOML: ";
  // comparing just the start leaves that wording free.
  file.write("[[step]\n");
  std::vector<step_settings> steps;
  const std::string why = read_poll_plan(file.path, steps);
  EXPECT_TRUE(why.starts_with(file.path + ":1: expected TOML: ")) << why;
  EXPECT_TRUE(
      read_poll_plan("/nonexistent/plan.toml", steps).starts_with("/nonexistent/plan.toml: "));
  // /dev/zero never ends, so the reader has to refuse it without trying to reach the end of the
  // file; a hang here means that it no longer does.
  EXPECT_TRUE(read_poll_plan("/dev/zero", steps).starts_with("/dev/zero: "));
}

}  // namespace
}  // namespace rtusim::rtupoll
