#include "tools/common/http_server.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

// After a standard header, as Asio reads the standard library's configuration.
#include <boost/asio.hpp>

#include "platform/platform.h"

namespace rtusim::tools {
namespace {

using tcp = boost::asio::ip::tcp;
using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(read_metrics_address, takes_host_and_port_and_127_0_0_1_without_a_host) {
  struct address_case {
    std::string text, host;
    int port;
    std::string why;
  };
  const std::vector<address_case> cases = {
      {"10.1.2.3:9100", "10.1.2.3", 9100, ""},
      {":9100", "127.0.0.1", 9100, ""},
      {"[::1]:9100", "::1", 9100, ""},
      {"[fd00::2]:0", "fd00::2", 0, ""},
      {"9100", "127.0.0.1", 9100, ""},
      {"0", "127.0.0.1", 0, ""},
      {"localhost:x", "", -1, "not HOST:PORT with a port of 0 to 65535: localhost:x"},
      {"h:65536", "", -1, "not HOST:PORT with a port of 0 to 65535: h:65536"},
      {"h:", "", -1, "not HOST:PORT with a port of 0 to 65535: h:"},
  };
  for (const address_case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    int port = -1;
    EXPECT_EQ(read_metrics_address(c.text, host, port), c.why);
    if (c.why.empty()) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

// A server with a page of figures that count the scrapes, a page that cannot be had, and one that
// echoes its query.
struct test_server {
  std::atomic<int> scrapes{0};
  std::unique_ptr<http_server> server;

  explicit test_server(int port = 0) {
    std::string why;
    server = http_server::start(
        "127.0.0.1", port,
        {{.path = "/metrics",
          .answer = [this](std::string_view) -> std::optional<http_answer> {
            return http_answer{.content_type = "text/plain",
                               .body = "x_total " + std::to_string(++scrapes) + "\n"};
          }},
         {.path = "/none", .answer = [](std::string_view) { return std::nullopt; }},
         {.path = "/echo",
          .answer = [](std::string_view query) -> std::optional<http_answer> {
            return http_answer{.status = 202, .content_type = "text/x", .body = std::string(query)};
          }},
         // Larger than what the kernel holds for a client that reads nothing (Linux's largest
         // send buffer is 4 MiB by default, and a buffer's payload is less than its size), so
         // that its answer is still being sent.
         {.path = "/large",
          .answer = [](std::string_view) -> std::optional<http_answer> {
            return http_answer{.content_type = "text/plain", .body = std::string(4 << 20, 'x')};
          }}},
        why);
    EXPECT_TRUE(server) << why;
  }
  int port() const { return server ? server->port() : 0; }
};

tcp::socket connect_to(boost::asio::io_context& io, int port) {
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  return socket;
}

struct received {
  std::string text;
  bool closed = false;  // the server closed the connection (or reset it)
};

// What comes on the socket until the server closes it, waiting at most within.
received read_until_closed(boost::asio::io_context& io, tcp::socket& socket, milliseconds within) {
  received got;
  std::array<char, 4096> chunk;
  std::function<void()> next = [&] {
    socket.async_read_some(boost::asio::buffer(chunk),
                           [&](const boost::system::error_code& e, std::size_t n) {
                             got.text.append(chunk.data(), n);
                             if (e) {
                               got.closed = true;
                               return;
                             }
                             next();
                           });
  };
  next();
  io.restart();
  io.run_for(within);
  if (!got.closed) {
    socket.cancel();
    io.restart();
    io.run();
    got.closed = false;
  }
  return got;
}

// Sends the request and reads the answer, which ends with the connection.
std::string exchange(int port, const std::string& request) {
  boost::asio::io_context io;
  tcp::socket socket = connect_to(io, port);
  boost::asio::write(socket, boost::asio::buffer(request));
  return read_until_closed(io, socket, milliseconds(3000)).text;
}

std::string scrape(int port) {
  return exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

bool answered_200(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 200 OK\r\n");
}

// A scrape made while hostile clients are about answers, and within a second.
void expect_a_prompt_scrape(int port) {
  const auto before = clock::now();
  EXPECT_TRUE(answered_200(scrape(port)));
  EXPECT_LT(clock::now() - before, milliseconds(1000));
}

TEST(http_server, answers_by_path_and_method_and_refuses_what_a_scrape_never_sends) {
  test_server s;
  ASSERT_TRUE(s.server);
  struct request_case {
    std::string name, request, answer_start, body;
  };
  const std::string close = "Host: x\r\nConnection: close\r\n";
  const std::vector<request_case> cases = {
      {"get", "GET /metrics HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n", "x_total 1\n"},
      {"head: the length, no body", "HEAD /metrics HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n", ""},
      {"the query to the page, its own status", "GET /echo?a=1&b HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 202 Accepted\r\nContent-Type: text/x\r\n", "a=1&b"},
      {"figures not to be had", "GET /none HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 503 Service Unavailable\r\n", "the figures cannot be had now\n"},
      {"no such page", "GET /other HTTP/1.1\r\n" + close + "\r\n", "HTTP/1.1 404 Not Found\r\n",
       "no such page\n"},
      {"a body of a length", "GET /metrics HTTP/1.1\r\nContent-Length: 3\r\n" + close + "\r\nxyz",
       "HTTP/1.1 413 Payload Too Large\r\n", "a request has no body here\n"},
      {"a chunked body",
       "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + close + "\r\n3\r\nxyz\r\n0\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n", "a request has no body here\n"},
      {"another method", "DELETE /metrics HTTP/1.1\r\n" + close + "\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n", "GET or HEAD only\n"},
      {"a head over 8 KiB", "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n",
       "the request's head is over 8192 bytes\n"},
      {"no HTTP at all", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "not an HTTP request\n"},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchange(s.port(), c.request);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    const std::size_t end_of_head = answer.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(end_of_head + 4), c.body);
  }
  EXPECT_EQ(s.scrapes, 2) << "the figures made for GET and HEAD alone";
}

TEST(http_server, answers_several_requests_on_one_connection) {
  test_server s;
  ASSERT_TRUE(s.server);
  const std::string answer =
      exchange(s.port(),
               "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("\r\n\r\nx_total 1\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nx_total 2\n")) << answer;
}

// The process's resident memory, where the platform tells it.
std::optional<std::uint64_t> resident_bytes() {
  return platform::process_usage_now().resident_bytes;
}

TEST(http_server, a_head_without_end_is_cut_short_in_bounded_memory) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine a blocking send to a peer that reset the link can wait for good";
#endif
  test_server s;
  ASSERT_TRUE(s.server);
  struct hostile_case {
    std::string name, start, filler;
  };
  const std::vector<hostile_case> cases = {
      {"a 100 MB request line", "GET /", std::string(64 * 1024, 'a')},
      {"100 MB of headers", "GET /metrics HTTP/1.1\r\n",
       [] {
         std::string lines;
         while (lines.size() < 64 * 1024) lines += "X-Filler: " + std::string(100, 'b') + "\r\n";
         return lines;
       }()},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint64_t> before = resident_bytes();
    const auto started = clock::now();
    boost::asio::io_context io;
    tcp::socket socket = connect_to(io, s.port());
    boost::system::error_code e;
    boost::asio::write(socket, boost::asio::buffer(c.start), e);
    std::size_t sent = c.start.size();
    while (!e && sent < 100'000'000)
      sent += boost::asio::write(socket, boost::asio::buffer(c.filler), e);
    EXPECT_TRUE(e) << "the server took all 100 MB";
    EXPECT_LT(sent, 10'000'000U);
    const received got = read_until_closed(io, socket, milliseconds(2000));
    EXPECT_TRUE(got.closed);
    // The answer may be lost to the reset that the unread rest of the head makes.
    EXPECT_TRUE(got.text.empty() || got.text.starts_with("HTTP/1.1 431 ")) << got.text;
    EXPECT_LT(clock::now() - started, milliseconds(3000));
    if (before) {
      EXPECT_LT(*resident_bytes(), *before + 4 * 1024 * 1024) << "from " << *before;
    }
    expect_a_prompt_scrape(s.port());
  }
}

// A client that sends a partial request one byte a second, on a thread of its own, until the
// server closes the connection or it has sent the bytes it has.
struct trickler {
  boost::asio::io_context io;
  tcp::socket socket;
  std::atomic<bool> cut{false};
  std::atomic<bool> done{false};
  clock::time_point started = clock::now();
  clock::duration lasted{};
  std::thread thread;

  explicit trickler(int port) : socket(connect_to(io, port)) {
    thread = std::thread([this] {
      const std::string bytes = "GET /metrics HTTP/1.1\r\nHost: trickling.example\r\n";
      for (const char c : bytes) {
        boost::system::error_code e;
        boost::asio::write(socket, boost::asio::buffer(&c, 1), e);
        if (e || done) {
          cut = !done;
          break;
        }
        for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(milliseconds(100));
      }
      lasted = clock::now() - started;
    });
  }
  ~trickler() {
    done = true;
    thread.join();
  }
};

TEST(http_server, idle_and_trickling_clients_delay_no_scrape_and_the_trickler_is_cut) {
  test_server s;
  ASSERT_TRUE(s.server);
  boost::asio::io_context io;
  std::deque<tcp::socket> idle;
  for (int k = 0; k < 10; ++k) idle.push_back(connect_to(io, s.port()));
  trickler slow(s.port());
  for (int k = 0; k < 3; ++k) {
    expect_a_prompt_scrape(s.port());
    std::this_thread::sleep_for(milliseconds(500));
  }
  // The whole request had to come within the timeout; the trickler learns of the cut at its next
  // byte, or the one after (the first send after the close still goes).
  const auto bound = milliseconds(http_request_timeout_ms + 4000);
  while (!slow.cut && clock::now() - slow.started < bound)
    std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(slow.cut);
  EXPECT_GE(clock::now() - slow.started, milliseconds(http_request_timeout_ms - 500));
  const received idle_end = read_until_closed(io, idle.front(), milliseconds(1000));
  EXPECT_TRUE(idle_end.closed) << "an idle client is cut too";
  EXPECT_EQ(idle_end.text, "");
}

TEST(http_server, connections_over_the_cap_take_no_more_descriptors_and_a_scrape_answers) {
  test_server s;
  ASSERT_TRUE(s.server);
  const std::optional<std::uint64_t> before = platform::process_usage_now().open_descriptors;
  boost::asio::io_context io;
  std::deque<tcp::socket> idle;
  const int clients = 3 * http_max_connections;
  for (int k = 0; k < clients; ++k) idle.push_back(connect_to(io, s.port()));
  // Each has been accepted by now, and the oldest closed to make room for the newer.
  expect_a_prompt_scrape(s.port());
  std::this_thread::sleep_for(milliseconds(300));
  const std::optional<std::uint64_t> after = platform::process_usage_now().open_descriptors;
  if (before && after) {
    // The clients' own sockets are in this process too.
    EXPECT_LE(*after, *before + clients + http_max_connections + 2)
        << "from " << *before << " with " << clients << " clients";
  }
  // The first ones gave way; the last are still held.
  EXPECT_TRUE(read_until_closed(io, idle.front(), milliseconds(500)).closed);
  EXPECT_FALSE(read_until_closed(io, idle.back(), milliseconds(200)).closed);
  expect_a_prompt_scrape(s.port());
}

TEST(http_server, a_connection_over_the_cap_while_every_answer_is_being_sent_is_told_503) {
  test_server s;
  ASSERT_TRUE(s.server);
  boost::asio::io_context io;
  std::deque<tcp::socket> readers_of_nothing;
  for (int k = 0; k < http_max_connections; ++k) {
    tcp::socket& socket = readers_of_nothing.emplace_back(io);
    socket.open(tcp::v4());
    // A small window keeps the answer from fitting in the kernel's buffers.
    socket.set_option(tcp::socket::receive_buffer_size(4096));
    socket.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())});
    boost::asio::write(
        socket, boost::asio::buffer(std::string_view("GET /large HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  // The first byte of each answer has come: every connection is being answered, none waits for
  // its request, however slowly the server's thread runs.
  for (tcp::socket& socket : readers_of_nothing) {
    char first = 0;
    ASSERT_EQ(boost::asio::read(socket, boost::asio::buffer(&first, 1)), 1U);
  }
  const std::string turned_away = scrape(s.port());
  EXPECT_TRUE(turned_away.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << turned_away;
  // The busy ones leave; once the server has seen them go, a scrape is answered.
  readers_of_nothing.clear();
  const auto deadline = clock::now() + std::chrono::seconds(10);
  std::string answered = scrape(s.port());
  while (!answered_200(answered) && clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
    answered = scrape(s.port());
  }
  EXPECT_TRUE(answered_200(answered)) << answered;
}

TEST(http_server, stops_at_once_with_clients_in_the_middle_of_a_request) {
  auto s = std::make_unique<test_server>();
  ASSERT_TRUE(s->server);
  boost::asio::io_context io;
  tcp::socket idle = connect_to(io, s->port());
  trickler slow(s->port());
  std::this_thread::sleep_for(milliseconds(1500));
  const auto before = clock::now();
  s.reset();
  EXPECT_LT(clock::now() - before, milliseconds(1000));
  EXPECT_TRUE(read_until_closed(io, idle, milliseconds(1000)).closed);
}

TEST(http_server, listens_again_on_its_port_right_after_a_scrape_and_never_shares_it) {
  auto first = std::make_unique<test_server>();
  ASSERT_TRUE(first->server);
  const int port = first->port();
  // The server closes the connection first: its end then waits out TIME_WAIT on the port.
  ASSERT_TRUE(answered_200(scrape(port)));
  std::string why;
  EXPECT_FALSE(http_server::start("127.0.0.1", port, {}, why));
  EXPECT_TRUE(why.starts_with("cannot listen on 127.0.0.1:" + std::to_string(port) + ": ")) << why;
  EXPECT_GT(why.size(), std::string("cannot listen on 127.0.0.1:: ").size() + 5) << "a reason";
  first.reset();
  const test_server again(port);
  ASSERT_TRUE(again.server);
  EXPECT_EQ(again.port(), port);
  EXPECT_TRUE(answered_200(scrape(port)));
}

}  // namespace
}  // namespace rtusim::tools
