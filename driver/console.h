#pragma once

#include <string_view>

namespace rtusim {

// Where a device's trace and messages go. rtusim writes them to standard output; a test keeps
// them, and a driver of many devices can tell each device's lines apart.
class console_sink {
 public:
  virtual void print(std::string_view text) = 0;

 protected:
  ~console_sink() = default;
};

// Standard output, flushed after every text, so that a reader on a pipe sees every message as soon
// as it is printed.
class stdout_console final : public console_sink {
 public:
  void print(std::string_view text) override;
};

}  // namespace rtusim
