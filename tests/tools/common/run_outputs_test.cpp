/*
 * Runs run_outputs, write_summary_file and write_report with the process's real descriptors
 * pointed at temporary files or at /dev/full, the device on which writes fail for lack of space.
 * The tests work in an inner scope while output is redirected and compare the exact text after it,
 * when the buffers are flushed and the test framework's own messages go to their usual place
 * again. Other tests limit file size in a child process, write into a pipe, or move to an empty
 * folder to show that no stray file appears.
 */
#include "tools/common/run_outputs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temporary_file.h"
#include "tools/common/report.h"

namespace rtusim::tools {
namespace {

// One of the process's standard descriptors sent to a file for the life of this, then given back.
class redirected {
 public:
  // The descriptor is duplicated before dup2 replaces it, which relies on the order of the members
  // below. The file is opened without O_CREAT, so it must exist already.
  redirected(int fd, const std::string& path)
      : fd_(fd), saved_(dup(fd)), file_(::open(path.c_str(), O_WRONLY | O_TRUNC)) {
    dup2(file_, fd_);
  }
  ~redirected() {
    // Flushed while the descriptor still points at the file. Text left in the stdio buffer would
    // otherwise come out on the restored descriptor. Any descriptor other than standard error is
    // taken for standard output.
    std::fflush(fd_ == STDERR_FILENO ? stderr : stdout);
    dup2(saved_, fd_);
    close(saved_);
    close(file_);
  }
  redirected(const redirected&) = delete;
  redirected& operator=(const redirected&) = delete;

 private:
  int fd_;
  int saved_;
  int file_;
};

TEST(run_outputs, every_output_is_attempted_and_every_failure_said) {
  struct output_case {
    const char* name;
    bool transcript_full;
    bool stdout_full;
    bool json_unwritable;
    std::string err;
  };
  const std::string no_space = "No space left on device";
  // With all three failing, the messages come in the order transcript, standard output, JSON
  // summary, and an early failure does not keep the later outputs from being tried.
  const std::vector<output_case> cases = {
      {"all written", false, false, false, ""},
      {"transcript on /dev/full", true, false, false,
       "rtutest: cannot write the transcript: " + no_space + "\n"},
      {"standard output on /dev/full", false, true, false,
       "rtutest: cannot write standard output: " + no_space + "\n"},
      {"JSON summary in no folder", false, false, true,
       "rtutest: cannot write /nonexistent-dir/s.json\n"},
      {"all three", true, true, true,
       "rtutest: cannot write the transcript: " + no_space +
           "\n"
           "rtutest: cannot write standard output: " +
           no_space +
           "\n"
           "rtutest: cannot write /nonexistent-dir/s.json\n"},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::temporary_file transcript_file, out, err, json;
    const std::string transcript_path = c.transcript_full ? "/dev/full" : transcript_file.path;
    const std::string json_path = c.json_unwritable ? "/nonexistent-dir/s.json" : json.path;
    // These two note what failed() says at the moment each text is asked for, which shows how far
    // finish had got by then.
    bool failed_before_the_text = false;
    bool failed_before_the_json = false;
    bool failed = false;
    // Not a status expected below, so a value that was never set would show.
    int status_good = -1;
    int status_bad = -1;
    {
      const redirected standard_output(STDOUT_FILENO, c.stdout_full ? "/dev/full" : out.path);
      const redirected standard_error(STDERR_FILENO, err.path);
      // Made after the two redirections and so destroyed before them: whatever it still writes on
      // its way out goes to the files too.
      const auto outputs = run_outputs::open({.program = "rtutest",
                                              .trace = true,
                                              .trace_limit = 1 << 20,
                                              .transcript = transcript_path,
                                              .transcript_limit = 1 << 20,
                                              .summary_json = json_path});
      ASSERT_TRUE(outputs);
      outputs->trace()->line("a trace line");
      outputs->transcript_file()->record("dev1", "login");
      outputs->finish(
          [&] {
            failed_before_the_text = outputs->failed();
            return std::string("summary\n");
          },
          [&] {
            failed_before_the_json = outputs->failed();
            return std::string("{\"requests\": 1}\n");
          });
      failed = outputs->failed();
      status_good = outputs->exit_status(0, false);
      status_bad = outputs->exit_status(1, false);
    }
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(failed, !c.err.empty());
    // The transcript's failure is already known when the summary text is made, so the text can
    // take it into account.
    EXPECT_EQ(failed_before_the_text, c.transcript_full);
    // The JSON text is made after standard output was tried and can report that failure as well.
    // Its own failure cannot be known yet.
    EXPECT_EQ(failed_before_the_json, c.transcript_full || c.stdout_full);
    // A failed output turns a good status of 0 into 1; a status of 1 stays as it is.
    EXPECT_EQ(status_good, c.err.empty() ? 0 : 1);
    EXPECT_EQ(status_bad, 1);
    if (!c.stdout_full) {
      // The trace shares standard output with the summary and must be written out before it.
      EXPECT_EQ(out.text(), "a trace line\nsummary\n");
    }
    if (!c.json_unwritable) {
      EXPECT_EQ(json.text(), "{\"requests\": 1}\n");
    }
    if (!c.transcript_full) {
      // Searched for fragments instead of compared whole, as the events carry times as well.
      const std::string events = transcript_file.text();
      EXPECT_NE(events.find("\"kind\":\"start\""), std::string::npos) << events;
      EXPECT_NE(events.find("\"device\":\"dev1\",\"kind\":\"login\""), std::string::npos) << events;
    }
  }
}

TEST(run_outputs, without_a_trace_the_summary_goes_straight_to_standard_output) {
  const test::temporary_file out, err;
  {
    const redirected standard_output(STDOUT_FILENO, out.path);
    const redirected standard_error(STDERR_FILENO, err.path);
    const auto outputs = run_outputs::open({.program = "rtutest"});
    ASSERT_TRUE(outputs);
    EXPECT_EQ(outputs->trace(), nullptr);
    EXPECT_EQ(outputs->transcript_file(), nullptr);
    // With no JSON path the second function must not even be called, so the work of making that
    // text is saved.
    outputs->finish([] { return std::string("summary\n"); },
                    [] {
                      ADD_FAILURE() << "no JSON summary was asked for";
                      return std::string();
                    });
  }
  EXPECT_EQ(out.text(), "summary\n");
  EXPECT_EQ(err.text(), "");
}

TEST(run_outputs, a_second_signal_fails_a_run_whose_figures_are_good) {
  const auto outputs = run_outputs::open({.program = "rtutest"});
  ASSERT_TRUE(outputs);
  // A second signal raises a status of 0 to 1 but does not replace one that already reports a
  // failure.
  EXPECT_EQ(outputs->exit_status(0, true), 1);
  EXPECT_EQ(outputs->exit_status(0, false), 0);
  EXPECT_EQ(outputs->exit_status(2, true), 2) << "the figures' own failure stands";
}

TEST(run_outputs, a_transcript_it_cannot_open_stops_the_start_and_says_why) {
  const test::temporary_file err;
  // Declared outside the scope so that the result can be checked once standard error is back.
  std::unique_ptr<run_outputs> outputs;
  {
    const redirected standard_error(STDERR_FILENO, err.path);
    // A bad transcript path is refused here, before any work is done. A bad summary path is
    // different: open accepts it and the failure comes with the write.
    outputs = run_outputs::open({.program = "rtutest", .transcript = "/nonexistent-dir/t"});
  }
  EXPECT_EQ(outputs, nullptr);
  EXPECT_EQ(err.text(),
            "rtutest: --transcript: cannot write /nonexistent-dir/t: No such file or directory\n");
}

TEST(run_outputs, a_summary_file_holds_the_text_byte_for_byte) {
  const test::temporary_file json;
  std::string why;
  // The text mixes \n and \r\n, so any translation of line ends would show.
  ASSERT_TRUE(write_summary_file(json.path, "{\n  \"a\": 1\r\n}\n", why)) << why;
  EXPECT_EQ(json.text(), "{\n  \"a\": 1\r\n}\n");
  EXPECT_FALSE(write_summary_file("/dev/full", std::string(1 << 16, 'x'), why));
  // The reason comes without the program's name, which run_outputs puts in front when it prints
  // it.
  EXPECT_EQ(why, "cannot write /dev/full");
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat device {};
  ASSERT_EQ(stat("/dev/full", &device), 0);
  EXPECT_TRUE(S_ISCHR(device.st_mode)) << "a device is written in place, never replaced";
}

// A folder of its own under /tmp, removed with all it holds.
struct temporary_folder {
  temporary_folder() {
    std::string name = "/tmp/rtusim-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
    // literal.
    path = mkdtemp(name.data());
  }
  ~temporary_folder() { std::filesystem::remove_all(path); }
  temporary_folder(const temporary_folder&) = delete;
  temporary_folder& operator=(const temporary_folder&) = delete;

  // Names come in the folder's own order, unsorted, which is enough for tests that expect one file
  // at most.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      found.push_back(entry.path().filename().string());
    }
    return found;
  }

  std::filesystem::path path;
};

// A file that cannot be opened reads as empty text, so a missing file and an empty one look alike
// here. The caller tells them apart by the folder's names.
std::string text_of(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// write_summary_file in a child process whose files may grow to at most limit bytes, as on a disk
// with only that much room left; 1 for a write that says it succeeded, 0 for one that failed.
int write_with_room_for(rlim_t limit, const std::string& path, const std::string& text) {
  // The limit is set in a child because it applies to a whole process, and an unprivileged process
  // cannot raise a hard limit again.
  const pid_t child = fork();
  if (child == 0) {
    // Going past the limit raises SIGXFSZ, which kills by default. Ignored, it lets the write fail
    // with an error that the function can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit room{limit, limit};
    setrlimit(RLIMIT_FSIZE, &room);
    std::string why;
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(write_summary_file(path, text, why) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal gives -1, which matches neither expected answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(run_outputs, a_dash_is_standard_output_for_the_transcript_and_the_json_summary) {
  struct dash_case {
    const char* name;
    bool stdout_full;
    std::string err;
  };
  const std::string no_space = "No space left on device";
  // On a full standard output its message comes twice, once for the summary text and once for the
  // JSON, after the transcript's own.
  for (const dash_case& c :
       {dash_case{"written", false, ""},
        dash_case{"standard output on /dev/full", true,
                  "rtutest: cannot write the transcript: " + no_space +
                      "\nrtutest: cannot write standard output: " + no_space +
                      "\nrtutest: cannot write standard output: " + no_space + "\n"}}) {
    SCOPED_TRACE(c.name);
    const test::temporary_file out, err;
    const std::filesystem::path before = std::filesystem::current_path();
    const temporary_folder folder;
    // The work is done inside an empty folder, so a dash taken for a relative file name would
    // leave a file there to be found.
    std::filesystem::current_path(folder.path);
    bool failed = false;
    {
      const redirected standard_output(STDOUT_FILENO, c.stdout_full ? "/dev/full" : out.path);
      const redirected standard_error(STDERR_FILENO, err.path);
      const auto outputs = run_outputs::open({.program = "rtutest",
                                              .transcript = "-",
                                              .transcript_limit = 1 << 20,
                                              .summary_json = "-"});
      ASSERT_TRUE(outputs);
      outputs->transcript_file()->record("dev1", "login");
      outputs->finish([] { return std::string("summary\n"); },
                      [] { return std::string("{\"requests\": 1}\n"); });
      failed = outputs->failed();
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{}) << "no file named -";
    // Back before the folder is removed at the end of the case, so the process is not left in a
    // folder that is gone.
    std::filesystem::current_path(before);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(failed, c.stdout_full);
    if (!c.stdout_full) {
      const std::string text = out.text();
      const std::string tail = "\"kind\":\"login\"}\nsummary\n{\"requests\": 1}\n";
      // Without this check a shorter text would make the subtraction below wrap around, and substr
      // would throw.
      ASSERT_GE(text.size(), tail.size()) << text;
      EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "the JSON last, as a log ends";
      // Position 0 means that the transcript's start event opens the output, with nothing ahead of
      // it.
      EXPECT_EQ(text.find("{\"time_ns\":0,\"kind\":\"start\""), 0U) << text;
    }
  }
}

TEST(run_outputs, a_dash_is_standard_output_for_the_report) {
  struct dash_case {
    const char* name;
    bool stdout_full;
    std::string why;
  };
  time_series series({{"requests", "requests per second", series_measure::count}}, false);
  const std::vector<double> totals{3};
  series.sample(60, totals);
  const std::string summary = "{\"requests\": 3}";
  // The expected page is built from the same summary and series that write_report gets, so the two
  // can be compared whole.
  const std::string page = report_page(
      {.program = "rtutest", .summary = nlohmann::ordered_json::parse(summary), .series = &series});
  for (const dash_case& c :
       {dash_case{"written", false, ""},
        dash_case{"standard output on /dev/full", true,
                  "--report: cannot write standard output: No space left on device"}}) {
    SCOPED_TRACE(c.name);
    const test::temporary_file out;
    const std::filesystem::path before = std::filesystem::current_path();
    const temporary_folder folder;
    std::filesystem::current_path(folder.path);
    std::string why;
    {
      const redirected standard_output(STDOUT_FILENO, c.stdout_full ? "/dev/full" : out.path);
      why = write_report("-", "rtutest", summary, series, nullptr);
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{}) << "no file named -";
    std::filesystem::current_path(before);
    // An empty reason stands for success.
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(out.text(), c.stdout_full ? "" : page) << "the whole page, as a file holds it";
  }
}

TEST(run_outputs, a_summary_file_is_the_old_text_or_the_new_and_nothing_is_left_beside_it) {
  const std::string old_text = "{\"requests\": 1}\n";
  // 13 + 200 + 2 = 215 bytes, so a limit of 100 cuts the write off partway, after some of the new
  // text has gone out.
  const std::string new_text = "{\"requests\": " + std::string(200, '2') + "}\n";
  struct room_case {
    const char* name;
    bool there_before;
    rlim_t room;
    int written;
    std::string after;
  };
  for (const room_case& c : {room_case{"a new file", false, RLIM_INFINITY, 1, new_text},
                             room_case{"over a summary", true, RLIM_INFINITY, 1, new_text},
                             room_case{"no room for the new text", true, 100, 0, old_text},
                             room_case{"no room for a byte", true, 0, 0, old_text},
                             room_case{"no room and nothing before", false, 100, 0, ""}}) {
    SCOPED_TRACE(c.name);
    const temporary_folder folder;
    const std::filesystem::path json = folder.path / "summary.json";
    if (c.there_before) {
      std::ofstream(json, std::ios::binary) << old_text;
      // Readable by the group and closed to others: a replacement created with common default
      // permissions would differ and be noticed.
      std::filesystem::permissions(json, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_read);
    }
    EXPECT_EQ(write_with_room_for(c.room, json.string(), new_text), c.written);
    EXPECT_EQ(text_of(json), c.after);
    // One name where a summary should exist, none where it should not. A leftover temporary file,
    // or an empty summary.json after a failure, fails this.
    EXPECT_EQ(folder.names(), std::vector<std::string>(c.after.empty() ? 0 : 1, "summary.json"));
    if (c.there_before) {
      EXPECT_EQ(std::filesystem::status(json).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read)
          << "the old file's permissions stay";
    }
  }
}

TEST(run_outputs, a_summary_file_that_is_a_pipe_is_written_in_place) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::string why;
  // As --summary-json /dev/stdout does when standard output is a pipe.
  EXPECT_TRUE(write_summary_file("/dev/fd/" + std::to_string(ends[1]), "{}\n", why)) << why;
  // Closed before the read: with no writer left, an empty pipe gives end of file instead of
  // blocking the test.
  close(ends[1]);
  char received[16];
  EXPECT_EQ(read(ends[0], received, sizeof received), 3);
  EXPECT_EQ(std::string(received, 3), "{}\n");
  close(ends[0]);
}

TEST(run_outputs, a_snapshot_that_cannot_be_written_fails_the_run) {
  const test::temporary_file err;
  std::unique_ptr<run_outputs> outputs =
      run_outputs::open({.program = "rtutest", .summary_json = "/nonexistent-dir/s.json"});
  ASSERT_NE(outputs, nullptr);
  {
    const redirected standard_error(STDERR_FILENO, err.path);
    // Written on its own, without finish, yet the failure is remembered and turns the exit status
    // below into 1.
    outputs->write_summary("{}");
  }
  EXPECT_EQ(err.text(), "rtutest: cannot write /nonexistent-dir/s.json\n");
  EXPECT_EQ(outputs->exit_status(0, false), 1);
}

}  // namespace
}  // namespace rtusim::tools
