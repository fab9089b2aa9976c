#pragma once

namespace rtusim::tools {

// Overwrites the value of every `option VALUE` and `option=VALUE` in the argument vector with 'x'.
// The process list shows the argument vector as it is in memory, so a secret given on the command
// line is hidden from other users from then on; the value must have been copied before.
void overwrite_option_values(int argc, char** argv, const char* option);

}  // namespace rtusim::tools
