#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/failing.h"
#include "support/argv.h"
#include "support/process.h"
#include "support/temporary_file.h"
#include "tools/common/run_outputs.h"
#include "tools/rtufleet/fleet_stats.h"
#include "tools/rtufleet/merge.h"
#include "tools/rtupoll/merge.h"
#include "tools/rtupoll/poll_stats.h"

namespace rtusim {
namespace {

using platform::failing_call;

// What the call prints on standard output and standard error. A failed check inside it would
// print into the capture, so the checks come after.
struct printed {
  std::string out, err;
};

// The returned texts are read before the two captures are destroyed, so the caller can check them
// after the capture is over.
printed printed_by(const std::function<void()>& call) {
  const test::stream_capture out(stdout);
  const test::stream_capture err(stderr);
  call();
  return {out.text(), err.text()};
}

TEST(output_failures, a_failed_standard_output_write_is_said_once_and_makes_the_status_one) {
  // Without the trace, the summary is the first write and takes the failure. With it, the trace
  // line does, and the summary that follows must be dropped without a second message.
  for (const bool trace : {false, true}) {
    SCOPED_TRACE(trace ? "with the trace" : "summary alone");
    const std::unique_ptr<tools::run_outputs> outputs =
        tools::run_outputs::open({.program = "rtupoll", .trace = trace, .trace_limit = 4096});
    ASSERT_NE(outputs, nullptr);
    const printed printed = printed_by([&outputs, trace] {
      platform::fail_next(failing_call::write, ENOSPC);
      if (trace) outputs->trace()->line("a trace line");
      outputs->finish([] { return std::string("summary\n"); }, [] { return std::string("{}"); });
      platform::fail_none();
    });
    EXPECT_EQ(printed.err, "rtupoll: cannot write standard output: No space left on device\n");
    EXPECT_EQ(printed.out, "") << "the failed write was the first, and later lines are dropped";
    EXPECT_TRUE(outputs->failed());
    // The argument is the status the figures alone would give: lost output turns 0 into 1 but does
    // not replace a 2.
    EXPECT_EQ(outputs->exit_status(0, false), 1);
    EXPECT_EQ(outputs->exit_status(2, false), 2) << "the figures' own failure status stays";
  }
}

TEST(output_failures, a_summary_that_cannot_be_written_leaves_the_old_one_whole) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "write failed" : "write done");
    // mkdtemp fills in the six X in place, so it needs a writable string. A folder of its own lets
    // the test list everything the run leaves behind.
    std::string folder = std::filesystem::temp_directory_path() / "rtusim-summary-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/summary.json";
    // The unnamed stream closes at the end of the statement, so the old content is in the file
    // before the run starts.
    std::ofstream(path) << "{\"old\": 1}\n";
    const std::unique_ptr<tools::run_outputs> outputs =
        tools::run_outputs::open({.program = "rtupoll", .summary_json = path});
    ASSERT_NE(outputs, nullptr);
    const printed printed = printed_by([&outputs, fail] {
      // The failure hits the replacing of the old file, not the printing, so the summary on
      // standard output is expected in both passes.
      if (fail) platform::fail_next(failing_call::replace, ENOSPC);
      outputs->finish([] { return std::string("summary\n"); },
                      [] { return std::string("{\"new\": 2}\n"); });
      platform::fail_none();
    });
    EXPECT_EQ(printed.out, "summary\n");
    EXPECT_EQ(printed.err, fail ? "rtupoll: cannot write " + path + "\n" : "");
    EXPECT_EQ(outputs->exit_status(0, false), fail ? 1 : 0);
    std::ifstream file(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
              fail ? "{\"old\": 1}\n" : "{\"new\": 2}\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"summary.json"}) << "no new file left beside it";
    std::filesystem::remove_all(folder);
  }
}

// One tool's merge with the name its messages begin with and its JSON texts, so that both tools go
// through the same checks.
struct merge_case {
  const char* name;
  std::function<int(int, char**)> run_merge;
  std::string program;
  std::string summary;         // one good run's --summary-json
  std::string failed_summary;  // what the merge writes as JSON when its standard output failed
};

struct merge_run {
  int status = -1;
  printed said;
};

// The merge of one summary into the output option's file, with that write failing when asked.
merge_run merge_into(const merge_case& c, const std::string& summary, const std::string& option,
                     const std::string& output, failing_call write, bool fail) {
  char** argv = test::make_argv({"merge", summary, option, output});
  merge_run run;
  run.said = printed_by([&] {
    if (fail) platform::fail_next(write, ENOSPC);
    run.status = c.run_merge(4, argv);
    platform::fail_none();
  });
  return run;
}

// Figures of a run with one device and one request, answered well. The flag makes the two texts a
// merge case needs: false for the input, true for the JSON expected after a failed write.
std::string good_poll_summary(bool output_failed) {
  rtupoll::poll_stats stats;
  stats.output_failed = output_failed;
  stats.devices_seen = 1;
  stats.devices_completed = 1;
  stats.requests = 1;
  stats.good = 1;
  return rtupoll::summary_json(stats);
}

TEST(output_failures, a_merge_that_cannot_write_its_summary_says_so_and_still_writes_the_json) {
  const std::vector<merge_case> cases = {
      {"rtupoll", rtupoll::run_merge, "rtupoll merge", good_poll_summary(false),
       good_poll_summary(true)},
      {"rtufleet", fleet::run_merge, "rtufleet merge", fleet::summary_json(fleet::fleet_figures{}),
       fleet::summary_json(fleet::fleet_figures{})},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::temporary_file summary;
    summary.write(c.summary);
    for (const bool fail : {false, true}) {
      SCOPED_TRACE(fail ? "write failed" : "write done");
      const test::temporary_file merged;
      const merge_run run =
          merge_into(c, summary.path, "--summary-json", merged.path, failing_call::write, fail);
      EXPECT_EQ(run.status, fail ? 1 : 0);
      EXPECT_EQ(
          run.said.err,
          fail ? c.program + ": cannot write standard output: No space left on device\n" : "");
      EXPECT_EQ(run.said.out.starts_with("summary\n"), !fail) << run.said.out;
      EXPECT_EQ(merged.text(), fail ? c.failed_summary : c.summary)
          << "the JSON is written all the same";
    }
  }
}

TEST(output_failures, a_report_that_cannot_be_written_is_said_and_makes_the_status_one) {
  const std::vector<merge_case> cases = {
      {"rtupoll", rtupoll::run_merge, "rtupoll merge", good_poll_summary(false), ""},
      {"rtufleet", fleet::run_merge, "rtufleet merge", fleet::summary_json(fleet::fleet_figures{}),
       ""},
  };
  for (const merge_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::temporary_file summary;
    summary.write(c.summary);
    for (const bool fail : {false, true}) {
      SCOPED_TRACE(fail ? "write failed" : "write done");
      const test::temporary_file report;
      const merge_run run =
          merge_into(c, summary.path, "--report", report.path, failing_call::replace, fail);
      EXPECT_EQ(run.status, fail ? 1 : 0);
      EXPECT_EQ(run.said.err,
                fail ? c.program + ": --report: cannot write " + report.path + "\n" : "");
      EXPECT_TRUE(run.said.out.starts_with("summary\n")) << "the summary is printed all the same";
      EXPECT_EQ(report.text().starts_with("<!DOCTYPE html>"), !fail);
    }
  }
}

// The reason joins the step that failed with the system's text for the error: EIO while reading
// gives "cannot read: Input/output error".
struct input_failure {
  const char* name;
  failing_call call;
  int error;
  std::string reason;
};

TEST(output_failures, a_summary_that_cannot_be_opened_or_read_stops_the_merge_with_status_two) {
  const std::vector<merge_case> merges = {
      {"rtupoll", rtupoll::run_merge, "rtupoll merge", good_poll_summary(false), ""},
      {"rtufleet", fleet::run_merge, "rtufleet merge", fleet::summary_json(fleet::fleet_figures{}),
       ""},
  };
  // The file is a good summary in all of these cases; only the armed call makes the merge stop, so
  // the same file serves each of them.
  const std::vector<input_failure> failures = {
      {"open refused", failing_call::open_file, EACCES, "cannot open: Permission denied"},
      {"too many open files", failing_call::open_file, EMFILE, "cannot open: Too many open files"},
      {"read failed", failing_call::read_file, EIO, "cannot read: Input/output error"},
  };
  for (const merge_case& c : merges) {
    SCOPED_TRACE(c.name);
    const test::temporary_file summary;
    summary.write(c.summary);
    for (const input_failure& f : failures) {
      SCOPED_TRACE(f.name);
      char** argv = test::make_argv({"merge", summary.path});
      int status = -1;
      const printed printed = printed_by([&] {
        platform::fail_next(f.call, f.error);
        status = c.run_merge(2, argv);
        platform::fail_none();
      });
      EXPECT_EQ(status, 2);
      EXPECT_EQ(printed.err, c.program + ": " + summary.path + ": " + f.reason + "\n");
      EXPECT_EQ(printed.out, "");
    }
  }
}

}  // namespace
}  // namespace rtusim
