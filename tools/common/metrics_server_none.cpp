/*
 * Stands in for the HTTP server where none can be built: start refuses with a reason.
 */
#include "tools/common/metrics_server.h"

namespace rtusim::tools {

// Complete though empty, because the destructor of unique_ptr<state> needs the full type.
struct metrics_server::state {};

metrics_server::metrics_server() = default;

std::unique_ptr<metrics_server> metrics_server::start(const std::string&, int, render,
                                                      std::string& why) {
  why =
      "this build has no HTTP server: Debian has cpp-httplib as a shared library for Linux only, "
      "and this build is static or for Windows";
  return nullptr;
}

metrics_server::~metrics_server() = default;

}  // namespace rtusim::tools
