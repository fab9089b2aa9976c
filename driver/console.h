#pragma once

#include <string_view>

#include "session/console.h"

namespace rtusim {

// Standard output, written through at every text, so that a reader on a pipe sees every message
// as soon as it is printed. The first write that fails is said on standard error, once; the run
// goes on, and its end then says failure.
class stdout_console final : public session::console_sink {
 public:
  void print(std::string_view text) override;
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace rtusim
