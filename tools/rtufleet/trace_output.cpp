/*
 * Passes text from callers to one writer thread through a string guarded by a mutex; the file is
 * written with the lock released, so a slow write does not hold up callers.
 */
#include "tools/rtufleet/trace_output.h"

#include <algorithm>

namespace rtusim::fleet {

trace_output::trace_output(std::FILE* out, std::size_t limit_bytes)
    : out_(out), limit_bytes_(limit_bytes), writer_([this] { run(); }) {}

trace_output::~trace_output() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void trace_output::write(std::string_view text) {
  {
    const std::lock_guard lock(mutex_);
    // Text is taken or dropped whole, and a total of exactly the limit still fits.
    if (waiting_.size() + text.size() > limit_bytes_) {
      dropped_lines_ += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
      return;
    }
    waiting_ += text;
  }
  wake_.notify_one();
}

std::uint64_t trace_output::dropped_lines() const {
  const std::lock_guard lock(mutex_);
  return dropped_lines_;
}

void trace_output::run() {
  std::string writing;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Stopping alone does not end the thread: text still waiting is written first, and the next
      // pass returns.
      if (waiting_.empty()) return;
      writing.swap(waiting_);
    }
    std::fwrite(writing.data(), 1, writing.size(), out_);
    std::fflush(out_);
    writing.clear();
  }
}

}  // namespace rtusim::fleet
