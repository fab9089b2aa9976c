#pragma once

#include <string_view>

#include "session/console.h"

namespace rtusim {

// Standard output, flushed after every text, so that a reader on a pipe sees every message as soon
// as it is printed.
class stdout_console final : public session::console_sink {
 public:
  void print(std::string_view text) override;
};

}  // namespace rtusim
