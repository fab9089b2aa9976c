/*
 * Keeps secrets out of the visible command line, either by overwriting option values already given
 * or by reading the secret from a file or the environment.
 */
#include "tools/common/secret_arguments.h"

#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "tools/common/input_file.h"

namespace rtusim::tools {

void overwrite_option_values(int argc, char** argv, const char* option) {
  const std::size_t length = std::strlen(option);
  for (int k = 1; k < argc; ++k) {
    char* value = nullptr;
    if (std::strcmp(argv[k], option) == 0 && k + 1 < argc) {
      // The length check keeps an option in last place, which has no value, from reaching the null
      // after the arguments.
      value = argv[k + 1];
    } else if (std::strncmp(argv[k], option, length) == 0 && argv[k][length] == '=') {
      value = argv[k] + length + 1;
    }
    if (value != nullptr) platform::hide_secret_argument(value);
  }
}

std::string read_secret(const std::string& path, const char* option, const char* variable,
                        std::string& secret) {
  const char* environment = std::getenv(variable);
  if (!path.empty() && environment != nullptr) {
    return "give " + std::string(option) + " or " + variable + ", not both";
  }
  if (environment != nullptr) secret = environment;
  if (path.empty()) return "";
  const input_text file = read_input_file(path, code_file_limit);
  if (!file.error.empty()) return path + ": " + file.error;
  // Without a newline, find gives npos and substr takes the whole text; "abc\r\n" gives "abc".
  secret = file.text.substr(0, file.text.find('\n'));
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return "";
}

}  // namespace rtusim::tools
