/*
 * Finds both spellings of an option in the argument vector and hands each value to the platform
 * layer to be hidden.
 */
#include "tools/common/secret_arguments.h"

#include <cstring>

#include "platform/platform.h"

namespace rtusim::tools {

void overwrite_option_values(int argc, char** argv, const char* option) {
  const std::size_t length = std::strlen(option);
  for (int k = 1; k < argc; ++k) {
    char* value = nullptr;
    if (std::strcmp(argv[k], option) == 0 && k + 1 < argc) {
      value = argv[k + 1];
    } else if (std::strncmp(argv[k], option, length) == 0 && argv[k][length] == '=') {
      // For --key=abc the length is 5, so the value starts at index 6, past the '='.
      value = argv[k] + length + 1;
    }
    if (value != nullptr) platform::hide_secret_argument(value);
  }
}

}  // namespace rtusim::tools
