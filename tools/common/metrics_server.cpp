#include "tools/common/metrics_server.h"

#include <httplib.h>

#include <charconv>
#include <chrono>

namespace rtusim::tools {

std::string read_metrics_address(const std::string& text, std::string& host, int& port) {
  const std::size_t colon = text.rfind(':');
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  host = colon == std::string::npos || colon == 0 ? "127.0.0.1" : text.substr(0, colon);
  int value = -1;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      value < 0 || value > 65535) {
    return "not HOST:PORT with a port of 0 to 65535: " + text;
  }
  port = value;
  return "";
}

metrics_server::metrics_server() : http_(std::make_unique<httplib::Server>()) {}

std::unique_ptr<metrics_server> metrics_server::start(const std::string& host, int port,
                                                      render figures, std::string& why) {
  std::unique_ptr<metrics_server> server(new metrics_server());
  httplib::Server& http = *server->http_;
  // One answering thread: scrapes are rare, and each one reads the figures of every loop.
  http.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // cpp-httplib would share the port (SO_REUSEPORT): a second program given the same port would
  // then answer some of the scrapes. It gets the port alone, or fails to start.
  http.set_socket_options([](socket_t) {});
  http.Get("/metrics", [figures = std::move(figures)](const httplib::Request&,
                                                      httplib::Response& response) {
    const std::optional<std::string> text = figures();
    if (text) {
      response.set_content(*text, "text/plain; version=0.0.4; charset=utf-8");
    } else {
      response.status = 503;
      response.set_content("the figures cannot be had now: the run is ending\n", "text/plain");
    }
  });
  server->port_ =
      port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (server->port_ <= 0) {
    why = "cannot listen on " + host + ":" + std::to_string(port);
    return nullptr;
  }
  server->thread_ = std::thread([&http, &done = server->listening_done_] {
    http.listen_after_bind();
    done = true;
  });
  return server;
}

metrics_server::~metrics_server() {
  // A stop that comes before the server runs is lost, so it waits for the server to run (or to
  // have given up).
  while (thread_.joinable() && !listening_done_) {
    if (http_->is_running()) {
      http_->stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace rtusim::tools
