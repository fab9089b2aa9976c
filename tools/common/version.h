#pragma once

#include <string_view>

namespace rtusim::tools {

// The project's version, the one its package carries (the top-level CMakeLists' project()).
std::string_view project_version();

}  // namespace rtusim::tools
