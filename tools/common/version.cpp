/*
 * Hands out RTUSIM_VERSION, so that callers need not name it.
 */
#include "tools/common/version.h"

namespace rtusim::tools {

std::string_view project_version() {
  return RTUSIM_VERSION;
}

}  // namespace rtusim::tools
