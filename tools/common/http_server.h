#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtusim::tools {

// Where --metrics listens: "HOST:PORT", or ":PORT" and "PORT" for 127.0.0.1. Returns the reason
// when the text is not one, or "".
std::string read_metrics_address(const std::string& text, std::string& host, int& port);

struct http_answer {
  int status = 200;
  std::string content_type;  // e.g. "text/html; charset=utf-8"
  std::string body;
};

// One path the server answers a GET (and HEAD) of. answer() runs on the server's own thread,
// never on an event loop that runs devices; it is given the query string (after '?', may be
// empty); nullopt: 503 "the figures cannot be had now".
struct http_page {
  std::string path;  // exact match, e.g. "/metrics", "/", "/series.json"
  std::function<std::optional<http_answer>(std::string_view query)> answer;
};

// The bounds that keep a hostile or forgetful client from costing the program more than a scrape:
// a request whose line and headers pass max_header_bytes is answered 431 and closed, one with a
// body 413, any method but GET and HEAD 405; a request must arrive whole within request_timeout
// (a client that trickles is cut), and an answer leave within it; at most max_connections are
// open at once, each for at most max_requests_per_connection requests. One more connection takes
// the place of the oldest that waits for a request, or, when all are being answered, is told 503
// and closed at once, its descriptor freed.
inline constexpr std::size_t http_max_header_bytes = 8 * 1024;
inline constexpr int http_max_connections = 32;
inline constexpr int http_max_requests_per_connection = 100;
inline constexpr int http_request_timeout_ms = 5000;
// The descriptors the server holds at most: its connections and its listener, a share of their own
// that the programs keep apart from the devices'.
inline constexpr int http_descriptors = http_max_connections + 1;

// An HTTP/1.1 server (Boost.Beast) for a few small pages, on a thread and an event loop of its
// own, so that a scrape never runs on a loop that runs devices, within the bounds above.
class http_server {
 public:
  // Listens on host:port (0: a port of the system's choosing), the port never shared with another
  // socket; null, with the reason, when it cannot.
  static std::unique_ptr<http_server> start(const std::string& host, int port,
                                            std::vector<http_page> pages, std::string& why);
  // Stops at once: the connections are closed where they stand, no client waited for.
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  int port() const;

 private:
  struct state;

  explicit http_server(std::unique_ptr<state> s);

  std::unique_ptr<state> state_;
};

}  // namespace rtusim::tools
