#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rtusim::fleet {

// Trace text from every event loop, written out by a thread of its own, so that a slow terminal or
// pipe never stalls a loop: when more than limit_bytes wait, new text is dropped and its lines are
// counted instead.
class trace_output {
 public:
  explicit trace_output(std::FILE* out, std::size_t limit_bytes = std::size_t{8} << 20);
  ~trace_output();  // writes what still waits, then stops
  trace_output(const trace_output&) = delete;
  trace_output& operator=(const trace_output&) = delete;

  void write(std::string_view text);
  std::uint64_t dropped_lines() const;

 private:
  void run();

  std::FILE* out_;
  const std::size_t limit_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string waiting_;
  std::uint64_t dropped_lines_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace rtusim::fleet
