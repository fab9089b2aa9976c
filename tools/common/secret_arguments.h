#pragma once

#include <string>

namespace rtusim::tools {

// Hides the value of every `option VALUE` and `option=VALUE` from the process list, overwriting it
// with 'x' in the argument vector and in the system's other copies of the command line, so a
// secret given on the command line is hidden from other users from then on; the value must have
// been copied before.
void overwrite_option_values(int argc, char** argv, const char* option);

// A secret that is never an argument (the process list would show it): the first line of the file
// at path, or the value of the environment variable named variable, at most one of them. Returns
// the reason it could not be read, or empty (secret stays as it was when neither is given).
std::string read_secret(const std::string& path, const char* option, const char* variable,
                        std::string& secret);

}  // namespace rtusim::tools
