#pragma once

#include <string_view>

namespace rtusim::tools {

// The file name that means standard output, for every option that names a file to write: a
// container's log is its standard output, which a program that is not root often cannot open
// again by a name such as /dev/stdout (the terminal or pipe behind it is root's).
inline constexpr std::string_view standard_output_name = "-";

}  // namespace rtusim::tools
