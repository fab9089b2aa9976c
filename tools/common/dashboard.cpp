#include "tools/common/dashboard.h"

#include <memory>
#include <utility>

#include "tools/common/report.h"

namespace rtusim::tools {

std::vector<http_page> dashboard_pages(const std::string& program,
                                       std::function<std::optional<std::string>()> figures_now) {
  // The page never changes during a run: made once.
  const auto page = std::make_shared<const std::string>(dashboard_page(program));
  return {{.path = "/",
           .answer = [page](std::string_view) -> std::optional<http_answer> {
             return http_answer{.content_type = "text/html; charset=utf-8", .body = *page};
           }},
          {.path = "/series.json",
           .answer = [figures_now =
                          std::move(figures_now)](std::string_view) -> std::optional<http_answer> {
             std::optional<std::string> json = figures_now();
             if (!json) return std::nullopt;
             return http_answer{.content_type = "application/json", .body = std::move(*json)};
           }}};
}

}  // namespace rtusim::tools
