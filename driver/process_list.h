#pragma once

#include <string_view>

namespace rtusim {

// Overwrites every occurrence of the secret with 'x', of the same length, in the copies of the
// command line that the system keeps beside the argument vector and shows other processes, so
// that they no longer read it in the process list. The caller overwrites the vector itself.
void hide_from_process_list(std::string_view secret);

}  // namespace rtusim
