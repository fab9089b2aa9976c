#include "tools/common/http_server.h"

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <utility>

// After a standard header, as Asio reads the standard library's configuration.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/platform.h"
#include "tools/common/ip_address.h"

namespace rtusim::tools {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using response = http::response<http::string_body>;

class connection;

// What the connections share with the server; touched on the server's thread alone.
struct site {
  std::vector<http_page> pages;
  int open_connections = 0;  // sockets open
  // The connections waiting for a request, the oldest first: at the cap, the oldest gives way to
  // a new one, so that idle clients cannot keep a scrape out.
  std::list<connection*> waiting;
};

const http_page* page_at(const site& s, std::string_view path) {
  for (const http_page& page : s.pages) {
    if (page.path == path) return &page;
  }
  return nullptr;
}

// One connection, from its accept to its close: requests read head only (a body is never read),
// answered one after the other.
class connection : public std::enable_shared_from_this<connection> {
 public:
  connection(tcp::socket socket, std::shared_ptr<site> s)
      : stream_(std::move(socket)), site_(std::move(s)) {
    ++site_->open_connections;
  }
  ~connection() {
    stop_waiting();
    if (!cut_) --site_->open_connections;
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Closes the socket where the connection stands; its handler then ends it.
  void cut() {
    stop_waiting();
    cut_ = true;
    --site_->open_connections;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  void read_request() {
    waiting_ = site_->waiting.insert(site_->waiting.end(), this);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(http_max_header_bytes));
    // The whole request in this time, however slowly it trickles.
    stream_.expires_after(std::chrono::milliseconds(http_request_timeout_ms));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code e, std::size_t) {
                              self->stop_waiting();
                              self->on_request(e);
                            });
  }

 private:
  void stop_waiting() {
    if (waiting_ == site_->waiting.end()) return;
    site_->waiting.erase(waiting_);
    waiting_ = site_->waiting.end();
  }

  void on_request(beast::error_code e) {
    if (e == http::error::header_limit || e == http::error::buffer_overflow) {
      return answer(
          http::status::request_header_fields_too_large,
          "the request's head is over " + std::to_string(http_max_header_bytes) + " bytes\n", true);
    }
    if (e.category() == http::make_error_code(http::error::bad_target).category() &&
        e != http::error::end_of_stream && e != http::error::partial_message) {
      return answer(http::status::bad_request, "not an HTTP request\n", true);
    }
    if (e) return;  // closed, cut by the timeout, or the server stopping
    const http::request<http::empty_body>& request = parser_->get();
    const bool body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (body) return answer(http::status::payload_too_large, "a request has no body here\n", true);
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return answer(http::status::method_not_allowed, "GET or HEAD only\n", true);
    }
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t question = target.find('?');
    const http_page* page = page_at(*site_, target.substr(0, question));
    const bool close = !request.keep_alive() || ++served_ >= http_max_requests_per_connection;
    if (page == nullptr) return answer(http::status::not_found, "no such page\n", close);
    std::optional<http_answer> given =
        page->answer(question == std::string_view::npos ? "" : target.substr(question + 1));
    if (!given) {
      return answer(http::status::service_unavailable, "the figures cannot be had now\n", close);
    }
    answer(static_cast<http::status>(given->status), std::move(given->body), close,
           given->content_type);
  }

  void answer(http::status status, std::string body, bool close,
              const std::string& content_type = "text/plain; charset=utf-8") {
    const bool head = parser_->get().method() == http::verb::head;
    response_.emplace(status, 11);
    response_->set(http::field::content_type, content_type);
    if (status == http::status::method_not_allowed) response_->set(http::field::allow, "GET, HEAD");
    response_->content_length(body.size());
    if (!head) response_->body() = std::move(body);
    response_->keep_alive(!close);
    stream_.expires_after(std::chrono::milliseconds(http_request_timeout_ms));
    http::async_write(stream_, *response_,
                      [self = shared_from_this(), close](beast::error_code e, std::size_t) {
                        if (e) return;
                        if (!close) return self->read_request();
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  beast::tcp_stream stream_;
  // At most the head's bound and one read more, whatever the client sends.
  beast::flat_buffer buffer_{http_max_header_bytes + 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<response> response_;
  std::shared_ptr<site> site_;
  std::list<connection*>::iterator waiting_ = site_->waiting.end();
  int served_ = 0;
  bool cut_ = false;
};

}  // namespace

struct http_server::state {
  std::shared_ptr<site> pages = std::make_shared<site>();
  boost::asio::io_context io{1};
  tcp::acceptor acceptor{io};
  boost::asio::steady_timer retry{io};
  std::thread thread;
  int port = 0;

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& e, tcp::socket socket) {
      if (e == boost::asio::error::operation_aborted) return;
      if (e) {
        // Out of descriptors, most likely: accepting again at once would spin.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](const boost::system::error_code& again) {
          if (!again) accept();
        });
        return;
      }
      if (pages->open_connections >= http_max_connections && !pages->waiting.empty()) {
        pages->waiting.front()->cut();
      }
      if (pages->open_connections >= http_max_connections) {
        turn_away(socket);
      } else {
        std::make_shared<connection>(std::move(socket), pages)->read_request();
      }
      accept();
    });
  }

  // A connection over the cap is told so in one send that never waits, and closed: its
  // descriptor is free again at once.
  static void turn_away(tcp::socket& socket) {
    static constexpr std::string_view busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(boost::asio::buffer(busy.data(), busy.size()), ignored);
    socket.close(ignored);
  }
};

http_server::http_server(std::unique_ptr<state> s) : state_(std::move(s)) {}

std::unique_ptr<http_server> http_server::start(const std::string& host, int port,
                                                std::vector<http_page> pages, std::string& why) {
  auto s = std::make_unique<state>();
  s->pages->pages = std::move(pages);
  const std::string where = host_port_text(host, port);
  boost::system::error_code e;
  tcp::resolver resolver(s->io);
  const tcp::resolver::results_type found =
      resolver.resolve(host, std::to_string(port), tcp::resolver::passive, e);
  if (e || found.empty()) {
    why = "cannot listen on " + where + ": " + (e ? e.message() : "no such address");
    return nullptr;
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  s->acceptor.open(endpoint.protocol(), e);
  if (!e) {
    // A program started again at once takes its port back, though the connections of its scrapes
    // wait out their last minute; no other socket may listen on the port meanwhile.
    platform::reuse_address_alone(
        static_cast<platform::socket_handle>(s->acceptor.native_handle()));
    s->acceptor.bind(endpoint, e);
  }
  if (!e) s->acceptor.listen(boost::asio::socket_base::max_listen_connections, e);
  if (e) {
    why = "cannot listen on " + where + ": " + e.message();
    return nullptr;
  }
  s->port = s->acceptor.local_endpoint(e).port();
  s->accept();
  s->thread = std::thread([&io = s->io] { io.run(); });
  return std::unique_ptr<http_server>(new http_server(std::move(s)));
}

http_server::~http_server() {
  // The loop stops after the handler it runs, if any; the connections, owned by the handlers
  // still waiting, are closed as the loop is destroyed.
  state_->io.stop();
  state_->thread.join();
}

int http_server::port() const {
  return state_->port;
}

}  // namespace rtusim::tools
