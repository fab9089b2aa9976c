/*
 * Checks how a metrics address is read, then runs a server on a free port and scrapes it with the
 * curl program, so that a client independent of this code judges the HTTP. The requests share one
 * scrape counter, so their order matters: each expected body depends on how often the figures were
 * made before it.
 */
#include "tools/common/metrics_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/process.h"

namespace rtusim::tools {
namespace {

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
    // After a refusal only the reason is compared; the host and port in those rows are fillers.
    if (c.why.empty()) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(metrics_server, serves_the_figures_of_each_moment_to_a_real_client) {
  // Atomic because the figures are made on another thread while this one waits for curl. Declared
  // before the server, as the callback refers to it and locals are destroyed in reverse order.
  std::atomic<int> scrapes{0};
  std::string why;
  const auto server = metrics_server::start(
      "127.0.0.1", 0,
      [&]() -> std::optional<std::string> {
        // The third call has no figures to give, which the client must see as a 503.
        if (++scrapes == 3) return std::nullopt;
        return "x_total " + std::to_string(scrapes.load()) + "\n";
      },
      why);
  ASSERT_TRUE(server) << why;
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/metrics";
  // Returns the body followed by a space and the status code, such as "x_total 1\n 200"; an empty
  // body leaves just " 404".
  const auto curl = [&](const std::string& to, std::vector<std::string> more = {}) {
    std::vector<std::string> command{"/usr/bin/curl", "-sS", "--max-time", "5", "-w",
                                     " %{http_code}", "-o",  "-"};
    command.insert(command.end(), more.begin(), more.end());
    command.push_back(to);
    return test::run_program(command, 10000).out;
  };
  // A body, of a length or chunked, is refused unread, and no figures are made for it.
  EXPECT_EQ(curl(url, {"-X", "GET", "--data-binary", "xyz"}), " 413");
  EXPECT_EQ(curl(url, {"-X", "GET", "-H", "Transfer-Encoding: chunked", "--data-binary", "xyz"}),
            " 413");
  // Still 1 after the two refused requests, which shows that they never reached the callback.
  EXPECT_EQ(curl(url), "x_total 1\n 200");
  EXPECT_EQ(curl(url), "x_total 2\n 200");
  EXPECT_EQ(curl(url), "the figures cannot be had now: the run is ending\n 503");
  EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(server->port()) + "/other"), " 404");
  std::string second_why;
  // The first server is still listening, so its port cannot be had a second time.
  EXPECT_FALSE(metrics_server::start(
      "127.0.0.1", server->port(), [] { return ""; }, second_why));
  EXPECT_EQ(second_why, "cannot listen on 127.0.0.1:" + std::to_string(server->port()));
}

}  // namespace
}  // namespace rtusim::tools
