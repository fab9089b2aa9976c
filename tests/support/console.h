#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session/console.h"
#include "session/output.h"
#include "session/trace.h"

namespace rtusim::test {

// A console that keeps every text printed, one entry per print, and can be read while another
// thread prints.
class kept_console final : public session::console_sink {
 public:
  void print(std::string_view text) override {
    const std::lock_guard lock(mutex_);
    prints_.emplace_back(text);
  }

  // Everything printed so far, as one text.
  std::string text() const {
    const std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& text : prints_) all += text;
    return all;
  }

  std::vector<std::string> prints() const {
    const std::lock_guard lock(mutex_);
    return prints_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> prints_;
};

// Prints every trace of the output to the console, in order, as a driver does between the other
// steps.
inline void print_traces(const session::session_output& out, session::console_sink& console) {
  for (const session::step& step : out.steps) {
    if (const auto* trace = std::get_if<session::trace_step>(&step)) {
      session::print_trace(out, *trace, console);
    }
  }
}

}  // namespace rtusim::test
