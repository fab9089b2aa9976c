/*
 * Passes lines from callers to one writer thread through a bounded buffer guarded by mutex_.
 * line() appends and wakes the writer; run() swaps the buffer out and writes it with the lock
 * released, so callers can append during a slow write. finish() lets the writer drain what waits
 * and joins it, so it may be called once only.
 */
#include "tools/common/log_output.h"

#include <algorithm>

namespace rtusim::tools {

namespace {

long lines_in(const std::string& text) {
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

log_output::log_output(writer write, std::size_t limit_bytes, std::chrono::milliseconds gather)
    : write_(std::move(write)),
      limit_bytes_(limit_bytes),
      gather_(gather),
      thread_([this] { run(); }) {}

log_output::~log_output() {
  if (thread_.joinable()) finish("");
}

void log_output::line(std::string_view text) {
  bool wake = true;
  {
    const std::lock_guard lock(mutex_);
    if (error_ != 0 || stopping_ || waiting_.size() + text.size() + 1 > limit_bytes_) {
      // A text of several lines counts each of them, plus the one whose end would have been added
      // here.
      dropped_lines_ += 1 + static_cast<long>(std::count(text.begin(), text.end(), '\n'));
      return;
    }
    waiting_ += text;
    waiting_ += '\n';
    if (gather_.count() > 0) wake = half_full();
  }
  if (wake) wake_.notify_one();
}

int log_output::finish(std::string_view text) {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // The writer thread has been joined, so error_ is read without the lock and this text cannot
  // overtake earlier lines.
  if (error_ == 0 && !text.empty()) error_ = write_(text.data(), text.size());
  return error_;
}

long log_output::dropped_lines() const {
  const std::lock_guard lock(mutex_);
  return dropped_lines_;
}

void log_output::run() {
  // Two buffers that keep their room: the lines wait in one while the other is written.
  std::string writing;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (gather_.count() > 0) {
        wake_.wait_for(lock, gather_, [this] { return stopping_ || half_full(); });
      } else {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      }
      // Stopping alone does not end the loop while lines wait; they are written first.
      if (error_ != 0 || (waiting_.empty() && stopping_)) return;
      if (waiting_.empty()) continue;
      writing.swap(waiting_);
    }
    const int error = write_(writing.data(), writing.size());
    if (error != 0) {
      const std::lock_guard lock(mutex_);
      error_ = error;
      // The whole batch counts as dropped, even if the failed write got part of it out.
      dropped_lines_ += lines_in(writing) + lines_in(waiting_);
      waiting_.clear();
    }
    writing.clear();
  }
}

}  // namespace rtusim::tools
