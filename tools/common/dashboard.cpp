/*
 * Builds the three pages of a run: a fixed HTML page, and two whose text is asked for afresh at
 * each request.
 */
#include "tools/common/dashboard.h"

#include <memory>
#include <utility>

#include "tools/common/prometheus.h"
#include "tools/common/report.h"

namespace rtusim::tools {

std::vector<http_page> run_pages(const std::string& program, page_text figures_now,
                                 page_text metrics_now) {
  // The page never changes during a run: made once.
  const auto page = std::make_shared<const std::string>(dashboard_page(program));
  // The handler outlives this call, so it owns its text source; content_type is kept as a bare
  // pointer and must outlive the handler.
  auto served = [](page_text text, const char* content_type) {
    return [text = std::move(text), content_type](std::string_view) -> std::optional<http_answer> {
      std::optional<std::string> body = text();
      if (!body) return std::nullopt;
      return http_answer{.content_type = content_type, .body = std::move(*body)};
    };
  };
  return {{.path = "/",
           .answer = [page](std::string_view) -> std::optional<http_answer> {
             // Copies the body, as the shared page must stay whole for later requests.
             return http_answer{.content_type = "text/html; charset=utf-8", .body = *page};
           }},
          {.path = "/series.json", .answer = served(std::move(figures_now), "application/json")},
          {.path = "/metrics", .answer = served(std::move(metrics_now), prometheus_content_type)}};
}

}  // namespace rtusim::tools
