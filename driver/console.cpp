/*
 * Writes text to standard output and reports the first failed write on standard error.
 */
#include "driver/console.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace rtusim {

void stdout_console::print(std::string_view text) {
  const int error = platform::write_to_standard_output(text.data(), text.size());
  // Later texts are still attempted after a failure; only the message is suppressed.
  if (error == 0 || failed_) return;
  failed_ = true;
  const std::string message =
      "rtusim: cannot write standard output: " + platform::error_text(error) + "\n";
  std::fputs(message.c_str(), stderr);
}

}  // namespace rtusim
