#include "support/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "support/process.h"

namespace rtusim::support {
namespace {

// A file with no name that the test reads back from its start.
struct scratch_file {
  std::FILE* file = std::tmpfile();
  ~scratch_file() { std::fclose(file); }
  int fd() const { return fileno(file); }
  std::string text() const { return test::read_file_from_start(fd()); }
};

TEST(spawn_program, gives_the_program_its_streams_and_the_extra_environment) {
  scratch_file out, err;
  const pid_t pid =
      spawn_program({{"/bin/sh", "-c", "cat; echo \"greeting=$GREETING\"; echo to-err >&2"},
                     {"GREETING=hello there"},
                     -1,
                     out.fd(),
                     err.fd()});
  ASSERT_GT(pid, 0);
  const int status = wait_for_exit(pid, 5000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Without a standard input of its own it reads /dev/null: cat ends at once.
  EXPECT_EQ(out.text(), "greeting=hello there\n");
  EXPECT_EQ(err.text(), "to-err\n");
}

TEST(spawn_program, reads_the_standard_input_it_is_given) {
  // Neither end may stay open in the program, or cat would wait for its own write end.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  scratch_file out;
  const pid_t pid = spawn_program({{"/bin/cat"}, {}, ends[0], out.fd()});
  close(ends[0]);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(ends[1], "two\nlines\n", 10), 10);
  close(ends[1]);
  // Ended by itself at the end of its input; killed, and the test failed, when it did not.
  const int status = wait_or_kill(pid, 5000);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(out.text(), "two\nlines\n");
}

TEST(spawn_program, says_why_a_program_cannot_start) {
  errno = 0;
  EXPECT_EQ(spawn_program({{"/nonexistent/program"}}), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(spawn_program({}), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(wait_for_exit, gives_the_exit_status_or_minus_one_while_it_runs) {
  const pid_t quick = spawn_program({{"/bin/sh", "-c", "exit 3"}});
  ASSERT_GT(quick, 0);
  const int status = wait_for_exit(quick, 5000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  const pid_t slow = spawn_program({{"/bin/sleep", "10"}});
  ASSERT_GT(slow, 0);
  EXPECT_EQ(wait_for_exit(slow, 20), -1);
  EXPECT_TRUE(child_running(slow));
  const int stopped = stop_process(slow, SIGTERM, 5000);
  ASSERT_TRUE(WIFSIGNALED(stopped));
  EXPECT_EQ(WTERMSIG(stopped), SIGTERM);
}

TEST(stop_process, kills_a_program_that_does_not_end_at_the_signal) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const pid_t stubborn = spawn_program(
      {{"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 10"}, {}, -1, ends[1]});
  close(ends[1]);
  ASSERT_GT(stubborn, 0);
  // Once its trap is set, it outlives SIGTERM and is killed.
  pollfd ready{ends[0], POLLIN, 0};
  char line[6] = {};
  const bool said_ready = poll(&ready, 1, 5000) == 1 && read(ends[0], line, 6) == 6;
  close(ends[0]);
  EXPECT_TRUE(said_ready);
  EXPECT_EQ(stop_process(stubborn, SIGTERM, 100), -1);
  EXPECT_EQ(waitpid(stubborn, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace rtusim::support
