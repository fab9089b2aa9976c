#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/http_server.h"

namespace rtusim::tools {

// The pages a program serves on its --metrics address: the live dashboard at "/", at
// "/series.json" what it reads once a second, which figures_now gives as live_json makes it, and
// "/metrics", the Prometheus text metrics_now gives. Either giving nothing means the figures
// cannot be had now (a 503; the page says so until they can).
using page_text = std::function<std::optional<std::string>()>;
std::vector<http_page> run_pages(const std::string& program, page_text figures_now,
                                 page_text metrics_now);

}  // namespace rtusim::tools
