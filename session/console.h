#pragma once

#include <string_view>

namespace rtusim::session {

// Where a device's trace and messages go. rtusim writes them to standard output; a test keeps
// them, and a driver of many devices can tell each device's lines apart.
class console_sink {
 public:
  virtual void print(std::string_view text) = 0;

 protected:
  ~console_sink() = default;
};

}  // namespace rtusim::session
