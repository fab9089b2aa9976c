#pragma once

#include <functional>
#include <map>
#include <string>

namespace rtusim::test {

// The samples of a Prometheus scrape by name and labels ("x_total{cause=\"closed\"}").
using figures = std::map<std::string, double>;

// Scrapes http://127.0.0.1:port/metrics with curl; empty when the scrape failed.
figures scrape(int port);

// Scrapes until the condition holds, for at most timeout_ms; the last scrape.
figures scrape_until(int port, const std::function<bool(const figures&)>& done, int timeout_ms);

}  // namespace rtusim::test
