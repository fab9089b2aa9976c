/*
 * Drives the project's getopt through a table of command lines and checks each call's result,
 * optarg, optind and optopt, then the text on standard error and the final order of the arguments.
 * The scanner keeps its state in globals between calls, so the cases run in sequence and each gets
 * a vector of its own. Two further tests cover what begins a new scan and how far the vector may
 * be read.
 */
#include "driver/getopt/getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/argv.h"
#include "support/process.h"

namespace rtusim {
namespace {

struct step {
  // The option's character, '?' for an error, 1 for an operand when the option string starts with
  // a dash, or -1 at the end.
  int result;
  const char* arg;     // expected optarg, nullptr for none
  int index;           // expected optind after the call
  // Zero leaves optopt unchecked for that call.
  int error_char = 0;  // for '?': the expected optopt
};

struct scan_case {
  const char* name;
  const char* optstring;
  std::vector<std::string> args;             // after the program name
  std::vector<step> steps;                   // the last one is the final -1
  std::vector<std::string> final_args = {};  // empty: unchanged
  // The whole text expected on standard error over the scan, so an empty string means that nothing
  // may be printed.
  std::string diagnostics = {};
  bool posixly_correct = false;
  int error_reporting = 1;
};

const char* const five = "i:p:d:a:n:";

// A separate value is the next element that is not itself an option, which shapes the expected
// indexes. With "-i -p 80", i takes "80" but optind stays at 2, so that -p is still scanned; -p
// then finds no value left and optind becomes 4. With "-ab x", a leaves optind at 1 because b is
// still unread in the same element. Where operands are moved, the final optind points at the first
// of them: for "x -i h y -p 80" that is 5, where x now stands.
const std::vector<scan_case> scan_cases = {
    {"five options with separate values",
     five,
     {"-i", "h", "-p", "80", "-d", "D", "-a", "A", "-n", "N"},
     {{'i', "h", 3},
      {'p', "80", 5},
      {'d', "D", 7},
      {'a', "A", 9},
      {'n', "N", 11},
      {-1, nullptr, 11}}},
    {"attached values", five, {"-ih", "-p80"}, {{'i', "h", 2}, {'p', "80", 3}, {-1, nullptr, 3}}},
    {"separate value found past another option",
     five,
     {"-i", "-p", "80"},
     {{'i', "80", 2}, {'?', nullptr, 4, 'p'}, {-1, nullptr, 4}},
     {},
     "prog: option requires an argument -- p\n"},
    {"operands moved to the end",
     five,
     {"x", "-i", "h", "y", "-p", "80"},
     {{'i', "h", 3}, {'p', "80", 5}, {-1, nullptr, 5}},
     {"-i", "h", "-p", "80", "x", "y"}},
    {"POSIXLY_CORRECT stops at the first operand",
     five,
     {"x", "-i", "h", "y", "-p", "80"},
     {{-1, nullptr, 1}},
     {},
     "",
     true},
    {"double dash ends the options",
     five,
     {"-i", "h", "--", "-p", "80"},
     {{'i', "h", 3}, {-1, nullptr, 4}}},
    {"invalid option, then a valid one",
     five,
     {"-x", "-i", "h"},
     {{'?', nullptr, 2, 'x'}, {'i', "h", 4}, {-1, nullptr, 4}},
     {},
     "prog: invalid option -- x\n"},
    {"letters after an invalid option are dropped",
     five,
     {"-xi", "h"},
     {{'?', nullptr, 2, 'x'}, {-1, nullptr, 2}},
     {},
     "prog: invalid option -- x\n"},
    {"a moved operand is never taken as an argument",
     five,
     {"x", "-i"},
     {{'?', nullptr, 3, 'i'}, {-1, nullptr, 2}},
     {"-i", "x"},
     "prog: option requires an argument -- i\n"},
    {"a lone dash is an operand",
     five,
     {"-", "-i", "h"},
     {{'i', "h", 3}, {-1, nullptr, 3}},
     {"-i", "h", "-"}},
    {"colon is found in the option string", five, {"-:"}, {{':', nullptr, 2}, {-1, nullptr, 2}}},
    {"two options then their values in order",
     "a:b:",
     {"-a", "-b", "x", "y"},
     {{'a', "x", 2}, {'b', "y", 5}, {-1, nullptr, 5}}},
    {"two options without values",
     "a:b:",
     {"-a", "-b"},
     {{'?', nullptr, 2, 'a'}, {'?', nullptr, 3, 'b'}, {-1, nullptr, 3}},
     {},
     "prog: option requires an argument -- a\nprog: option requires an argument -- b\n"},
    {"grouped flags keep optind on the element",
     "ab:",
     {"-ab", "x"},
     {{'a', nullptr, 1}, {'b', "x", 3}, {-1, nullptr, 3}}},
    {"optional argument attached", "a::b", {"-ab"}, {{'a', "b", 2}, {-1, nullptr, 2}}},
    {"optional argument absent",
     "a::b",
     {"-a", "-b"},
     {{'a', nullptr, 2}, {'b', nullptr, 3}, {-1, nullptr, 3}}},
    {"leading dash returns operands",
     "-a:",
     {"x", "-a", "y"},
     {{1, "x", 2}, {'a', "y", 4}, {-1, nullptr, 4}}},
    {"leading plus stops at the first operand", "+a:", {"x", "-a", "y"}, {{-1, nullptr, 1}}},
    {"opterr 0 prints nothing",
     five,
     {"-x", "-i"},
     {{'?', nullptr, 2, 'x'}, {'?', nullptr, 3, 'i'}, {-1, nullptr, 3}},
     {},
     "",
     false,
     0},
};

TEST(getopt, scans_each_case_as_expected) {
  for (const scan_case& c : scan_cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const int argc = static_cast<int>(args.size());
    // Nothing here sets optind back between cases; passing a different vector is what makes getopt
    // start over.
    char** argv = test::make_argv(args);

    // Must be set before the first call of the scan, and is removed after it so that later cases
    // move operands again.
    if (c.posixly_correct) setenv("POSIXLY_CORRECT", "", 1);
    opterr = c.error_reporting;
    // Starts before the first call, so that the diagnostics of all steps are collected and
    // compared together.
    test::stream_capture errors(stderr);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      SCOPED_TRACE("call " + std::to_string(k + 1));
      const step& expected = c.steps[k];
      EXPECT_EQ(getopt(argc, argv, c.optstring), expected.result);
      if (expected.arg == nullptr) {
        EXPECT_EQ(optarg, nullptr);
      } else {
        ASSERT_NE(optarg, nullptr);
        EXPECT_STREQ(optarg, expected.arg);
      }
      EXPECT_EQ(optind, expected.index);
      if (expected.error_char != 0) {
        EXPECT_EQ(optopt, expected.error_char);
      }
    }
    EXPECT_EQ(getopt(argc, argv, c.optstring), -1) << "a finished scan stays finished";
    unsetenv("POSIXLY_CORRECT");
    opterr = 1;

    EXPECT_EQ(errors.text(), c.diagnostics);
    std::vector<std::string> expected_args{"prog"};
    const auto& tail = c.final_args.empty() ? c.args : c.final_args;
    expected_args.insert(expected_args.end(), tail.begin(), tail.end());
    // getopt reorders the pointers in argv itself, so the order is compared once the scan is over.
    EXPECT_EQ(test::argv_elements(argv, argc), expected_args);
  }
}

// After two options optind is at 5, beyond the new count of 3. Continuing would end at once;
// instead the scan begins again and returns 'i' a second time.
TEST(getopt, new_count_on_the_same_vector_starts_a_new_scan) {
  char** argv = test::make_argv({"prog", "-i", "h", "-p", "80"});
  EXPECT_EQ(getopt(5, argv, five), 'i');
  EXPECT_EQ(getopt(5, argv, five), 'p');
  EXPECT_EQ(getopt(3, argv, five), 'i');
  EXPECT_STREQ(optarg, "h");
  EXPECT_EQ(getopt(3, argv, five), -1);
  EXPECT_EQ(optind, 3);
}

// The option wants a value and is the last element, so getopt must see from the count alone that
// none follows; reading argv[2] would go past the vector's storage.
TEST(getopt, vector_without_closing_null_is_read_within_its_count) {
  // Static, so that no later vector can take this one's address.
  static std::string texts[] = {"prog", "-i"};
  static std::vector<char*> argv{texts[0].data(), texts[1].data()};  // no null element
  // Keeps the expected complaint about the missing value off the test's own error output.
  opterr = 0;
  EXPECT_EQ(getopt(2, argv.data(), five), '?');
  EXPECT_EQ(getopt(2, argv.data(), five), -1);
  opterr = 1;
  EXPECT_EQ(optind, 2);
}

}  // namespace
}  // namespace rtusim
