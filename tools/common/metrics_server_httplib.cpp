#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tools/common/metrics_server.h"

namespace rtusim::tools {

struct metrics_server::state {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> listening_done{false};
};

metrics_server::metrics_server() : state_(std::make_unique<state>()) {}

std::unique_ptr<metrics_server> metrics_server::start(const std::string& host, int port,
                                                      render figures, std::string& why) {
  std::unique_ptr<metrics_server> server(new metrics_server());
  httplib::Server& http = server->state_->http;
  // One answering thread: scrapes are rare, and each one reads the figures of every loop.
  http.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // cpp-httplib would share the port (SO_REUSEPORT): a second program given the same port would
  // then answer some of the scrapes. It gets the port alone, or fails to start.
  http.set_socket_options([](socket_t) {});
  // A scrape has no body, and cpp-httplib would hold whatever body comes, however long: one is
  // refused before it is read, and the connection closed after each answer, so that what is left
  // of the body is never read as a next request either.
  http.set_keep_alive_max_count(1);
  http.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    const bool body =
        request.has_header("Transfer-Encoding") ||
        (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
    if (!body) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 413;
    response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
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
  server->state_->thread = std::thread([&http, &done = server->state_->listening_done] {
    http.listen_after_bind();
    done = true;
  });
  return server;
}

metrics_server::~metrics_server() {
  // A stop that comes before the server runs is lost, so it waits for the server to run (or to
  // have given up).
  state& s = *state_;
  while (s.thread.joinable() && !s.listening_done) {
    if (s.http.is_running()) {
      s.http.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace rtusim::tools
