#pragma once

#include <string_view>

namespace rtusim::tools::embedded {

// Files read into the program when it is built (tools/common/embed_files.cmake): the live page and
// the report need nothing from the network or the disk.
extern const std::string_view chart_js;        // Debian's Chart.js, its UMD build
extern const std::string_view dashboard_html;  // the page, with the places the rest goes
extern const std::string_view dashboard_js;    // the page's own script

}  // namespace rtusim::tools::embedded
