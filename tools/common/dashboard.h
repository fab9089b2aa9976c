#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/http_server.h"

namespace rtusim::tools {

// The live dashboard's pages for a program's HTTP server: the page at "/", and at "/series.json"
// what it reads once a second, which figures_now gives as live_json makes it (nothing: the
// figures cannot be had now, and the page says so until they can).
std::vector<http_page> dashboard_pages(const std::string& program,
                                       std::function<std::optional<std::string>()> figures_now);

}  // namespace rtusim::tools
