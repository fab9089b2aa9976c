// Every file the companions are given, through the real programs: a profile, a replay CSV, a code
// file and a summary to merge. Each is refused at once when it is no regular file or too large,
// with exit 2 and "PROGRAM: FILE: reason", and read when it is good.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/temporary_file.h"
#include "tools/common/input_file.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtupoll/poll_stats.h"

namespace rtusim {
namespace {

const std::string one_register = "[[units]]\nunit = 1\n[[units.holding_registers]]\naddress = 0\n";

// One input of one program: the command that reads the file at a path, and what a good file
// (that command with good_text in the file) gives.
struct input {
  const char* name;
  std::string program;  // as the messages name it
  std::function<std::vector<std::string>(const std::string& path)> command;
  std::size_t limit;
  std::string good_text;
  test::program_result good;
};

// A file the input is given in place of a good one, and the reason it is refused.
struct bad_file {
  const char* name;
  std::string path;
  std::string reason;
};

TEST(input_files, each_program_refuses_what_is_no_regular_file_or_too_large_at_once) {
  unsetenv("RTUFLEET_AUTH");
  unsetenv("RTUPOLL_AUTH");
  const test::scratch_folder folder;
  const test::loopback_listener taken = test::listen_on_loopback();
  const std::string taken_port = std::to_string(taken.port);
  const std::string no_code =
      "rtufleet: no authentication code: give --auth-file FILE or RTUFLEET_AUTH (or --auth)\n";
  const std::string empty_poll = rtupoll::summary_json(rtupoll::poll_stats{});
  const std::string empty_fleet = fleet::summary_json(fleet::fleet_figures{});
  const std::vector<input> inputs = {
      {"a profile",
       "rtufleet",
       [](const std::string& path) {
         return std::vector<std::string>{RTUFLEET_BINARY, "--profile", path};
       },
       tools::data_file_limit,
       one_register,
       {2, 0, "", no_code}},
      {"a replay CSV",
       "rtufleet",
       [&folder](const std::string& path) {
         const std::string profile = folder.write(
             "replay.toml", one_register + "model = \"replay\"\nfile = \"" + path + "\"\n");
         return std::vector<std::string>{RTUFLEET_BINARY, "--profile", profile};
       },
       tools::data_file_limit,
       "time,value\n0,1\n10,2\n",
       {2, 0, "", no_code}},
      {"rtufleet's code file",
       "rtufleet",
       [](const std::string& path) {
         return std::vector<std::string>{RTUFLEET_BINARY, "--auth-file", path};
       },
       tools::data_file_limit,
       "good\nc#d\n",
       {2, 0, "", "rtufleet: an authentication code cannot hold '#' or '*'\n"}},
      {"rtupoll's code file",
       "rtupoll",
       [&taken_port](const std::string& path) {
         return std::vector<std::string>{RTUPOLL_BINARY, "--port", taken_port, "--auth-file", path};
       },
       tools::code_file_limit,
       "good\n",
       {2, 0, "",
        "rtupoll: cannot listen on 127.0.0.1:" + taken_port + ": Address already in use\n"}},
      {"rtupoll merge",
       "rtupoll merge",
       [](const std::string& path) {
         return std::vector<std::string>{RTUPOLL_BINARY, "merge", path};
       },
       tools::data_file_limit,
       empty_poll,
       {rtupoll::exit_status(rtupoll::poll_stats{}), 0,
        rtupoll::summary_text(rtupoll::poll_stats{}), ""}},
      {"rtufleet merge",
       "rtufleet merge",
       [](const std::string& path) {
         return std::vector<std::string>{RTUFLEET_BINARY, "merge", path};
       },
       tools::data_file_limit,
       empty_fleet,
       {fleet::exit_status(fleet::fleet_figures{}), 0, fleet::summary_text(fleet::fleet_figures{}),
        ""}},
  };
  const std::string fifo = folder.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string over = folder.write("over", "");
  for (const input& in : inputs) {
    SCOPED_TRACE(in.name);
    // Sparse: a byte past the limit takes no room on the disk.
    ASSERT_EQ(truncate(over.c_str(), static_cast<off_t>(in.limit + 1)), 0);
    const std::string limit = in.limit == tools::code_file_limit ? "4 KiB" : "64 MiB";
    const std::vector<bad_file> bad_files = {
        {"a FIFO without a writer", fifo, "not a regular file but a FIFO"},
        {"a device without end", "/dev/zero", "not a regular file but a character device"},
        {"a directory", folder.path, "not a regular file but a directory"},
        {"no such file", folder.path + "/none", "cannot open: No such file or directory"},
        {"a byte past the limit", over, "larger than " + limit + ", the most it may hold"},
    };
    for (const bad_file& bad : bad_files) {
      SCOPED_TRACE(bad.name);
      const test::program_result result = test::run_program(in.command(bad.path), 10000);
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.err, in.program + ": " + bad.path + ": " + bad.reason + "\n");
      EXPECT_EQ(result.out, "");
    }
    SCOPED_TRACE("a good file");
    const std::string good = folder.write("good", in.good_text);
    const test::program_result result = test::run_program(in.command(good), 10000);
    EXPECT_EQ(result.exit_status, in.good.exit_status);
    EXPECT_EQ(result.err, in.good.err);
    EXPECT_EQ(result.out, in.good.out);
  }
}

}  // namespace
}  // namespace rtusim
