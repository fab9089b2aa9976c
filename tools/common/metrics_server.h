#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rtusim::tools {

// Where --metrics listens: "HOST:PORT", or ":PORT" and "PORT" for 127.0.0.1. Returns the reason
// when the text is not one, or "".
std::string read_metrics_address(const std::string& text, std::string& host, int& port);

// /metrics over HTTP, served by a thread of its own (and one more that answers), so that a scrape
// never runs on an event loop: each GET /metrics returns what figures() gives at that moment, as
// Prometheus's text format, or 503 when it gives nothing (the figures cannot be had just now).
// metrics_server_httplib.cpp serves it with cpp-httplib; a static or Windows build, for which
// Debian has no cpp-httplib, takes metrics_server_none.cpp, whose start always says why it cannot.
class metrics_server {
 public:
  using render = std::function<std::optional<std::string>()>;

  // Listens on host:port (0: a port of the system's choosing); null, with the reason, when it
  // cannot.
  static std::unique_ptr<metrics_server> start(const std::string& host, int port, render figures,
                                               std::string& why);
  ~metrics_server();
  metrics_server(const metrics_server&) = delete;
  metrics_server& operator=(const metrics_server&) = delete;

  int port() const { return port_; }

 private:
  struct state;

  metrics_server();

  std::unique_ptr<state> state_;
  int port_ = 0;
};

}  // namespace rtusim::tools
