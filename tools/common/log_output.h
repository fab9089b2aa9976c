#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rtusim::tools {

// The lines rtupoll prints, written out by a thread of its own so that a slow reader of standard
// output never stalls the polls: at most limit_bytes wait, and a line that finds no room is
// dropped and counted instead. Once a write has failed, every later line is dropped too.
class log_output {
 public:
  // Writes all the bytes it is given; returns 0, or the error number of a write that failed.
  using writer = std::function<int(const char* data, std::size_t size)>;

  // With a gathering time, the writer wakes by itself that often (or once half the room is
  // taken) instead of at every line, so that adding a line makes no system call: for a file no one
  // watches line by line, written at thousands of lines a second.
  log_output(writer write, std::size_t limit_bytes,
             std::chrono::milliseconds gather = std::chrono::milliseconds(0));
  ~log_output();
  log_output(const log_output&) = delete;
  log_output& operator=(const log_output&) = delete;

  // Adds the line end itself; a text of several lines is kept or dropped whole. Never waits for
  // the writer, only for another caller's append.
  void line(std::string_view text);

  // Writes what waits, then the text (whatever its size), and stops the writer. Returns 0, or the
  // error number of the first write that failed.
  int finish(std::string_view text);

  long dropped_lines() const;

 private:
  void run();
  bool half_full() const { return waiting_.size() >= limit_bytes_ / 2; }

  writer write_;
  const std::size_t limit_bytes_;
  const std::chrono::milliseconds gather_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string waiting_;
  long dropped_lines_ = 0;
  int error_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace rtusim::tools
