#pragma once

namespace rtusim::tools {

// Hides the value of every `option VALUE` and `option=VALUE` from the process list, overwriting it
// with 'x' in the argument vector and in the system's other copies of the command line, so a
// secret given on the command line is hidden from other users from then on; the value must have
// been copied before.
void overwrite_option_values(int argc, char** argv, const char* option);

}  // namespace rtusim::tools
