#include "tools/common/log_output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace rtusim::tools {
namespace {

// A reader that takes nothing until it is let go, as a full pipe does, and keeps what it took.
struct held_reader {
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false;
  bool waiting = false;  // the writer is inside a write
  std::string taken;

  log_output::writer writer() {
    return [this](const char* data, std::size_t size) {
      std::unique_lock lock(mutex);
      waiting = true;
      changed.notify_all();
      changed.wait(lock, [this] { return let_go; });
      taken.append(data, size);
      return 0;
    };
  }
  bool wait_for_the_writer() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return waiting; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
};

TEST(log_output, writes_every_line_whole_and_in_order) {
  std::string out;
  {
    log_output log(
        [&out](const char* data, std::size_t size) {
          out.append(data, size);
          return 0;
        },
        1 << 20);
    for (int k = 0; k < 1000; ++k) log.line("line " + std::to_string(k));
    EXPECT_EQ(log.finish("summary\n"), 0);
    EXPECT_EQ(log.dropped_lines(), 0);
  }
  std::string expected;
  for (int k = 0; k < 1000; ++k) expected += "line " + std::to_string(k) + "\n";
  EXPECT_EQ(out, expected + "summary\n");
}

TEST(log_output,
     a_reader_that_takes_nothing_never_stalls_the_lines_and_costs_only_what_is_dropped) {
  held_reader reader;
  log_output log(reader.writer(), 100);
  log.line("first");
  ASSERT_TRUE(reader.wait_for_the_writer()) << "the writer took the first line";
  // The writer now waits on the reader; lines keep being taken, and those beyond 100 bytes are
  // dropped. Were a line to wait for the reader, the lines would not all be in within the bound.
  auto lines = std::async(std::launch::async, [&log] {
    for (int k = 0; k < 10000; ++k) log.line("line " + std::to_string(k % 10));  // 7 bytes each
  });
  const bool all_in = lines.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  reader.release();
  lines.wait();
  ASSERT_TRUE(all_in) << "a line waited for the reader";
  // 14 lines of 7 bytes fit in 100; the rest of the 10 000 are dropped and counted.
  EXPECT_EQ(log.dropped_lines(), 10000 - 14);
  EXPECT_EQ(log.finish("summary\n"), 0);
  std::string expected = "first\n";
  for (int k = 0; k < 14; ++k) expected += "line " + std::to_string(k % 10) + "\n";
  EXPECT_EQ(reader.taken, expected + "summary\n");
}

TEST(log_output, gathered_lines_are_written_by_the_writer_waking_by_itself) {
  std::mutex mutex;
  std::string out;
  int writes = 0;
  log_output log(
      [&](const char* data, std::size_t size) {
        const std::lock_guard lock(mutex);
        out.append(data, size);
        ++writes;
        return 0;
      },
      1 << 20, std::chrono::milliseconds(20));
  for (int k = 0; k < 100; ++k) log.line("line " + std::to_string(k));
  // No finish: the lines must come out on the writer's own time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string expected;
  for (int k = 0; k < 100; ++k) expected += "line " + std::to_string(k) + "\n";
  for (;;) {
    {
      const std::lock_guard lock(mutex);
      if (out == expected || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::lock_guard lock(mutex);
  EXPECT_EQ(out, expected);
  EXPECT_LE(writes, 2) << "gathered, not written a line at a time";
}

TEST(log_output, a_failed_write_is_told_and_the_lines_after_it_are_counted) {
  int writes = 0;
  log_output log(
      [&writes](const char*, std::size_t) {
        ++writes;
        return ENOSPC;
      },
      1 << 20);
  log.line("lost");
  log.line("lost too");
  EXPECT_EQ(log.finish("summary\n"), ENOSPC);
  EXPECT_EQ(log.dropped_lines(), 2);
  EXPECT_EQ(writes, 1) << "nothing is written after the failure";
}

}  // namespace
}  // namespace rtusim::tools
