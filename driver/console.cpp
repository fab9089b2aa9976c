#include "driver/console.h"

#include <cstdio>

namespace rtusim {

void stdout_console::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace rtusim
