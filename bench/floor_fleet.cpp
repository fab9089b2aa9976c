// The floor fleet: the least a fleet must do, on the same Asio event loops as rtufleet. Each device
// connects, logs in, then answers every 8 bytes with 9 fixed bytes: no session, no values, no
// timers, no trace. The fleet benchmark measures rtufleet beside it.
//
//   rtusim_floor_fleet --port P --devices N [--host H] [--first F] [--threads T] [--duration S]
//                      [--source A-B,C]
//
// It runs until SIGINT or SIGTERM, or the end of the duration.

#include <arpa/inet.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/fleet_protocol.h"
#include "link/login.h"
#include "modbus/crc16.h"
#include "platform/platform.h"
#include "tools/rtufleet/sources.h"

namespace rtusim::bench {
namespace {

struct floor_options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  long devices = 0;
  long first = 1;
  int threads = 1;
  long duration_s = 600;
  std::vector<platform::ipv4_address> sources;  // in network order; empty: the system's choice
};

// One device of the floor fleet: a socket and room for a few requests.
struct floor_device {
  explicit floor_device(boost::asio::io_context& io) : socket(io) {}
  boost::asio::ip::tcp::socket socket;
  std::string login;
  std::array<std::uint8_t, 32> in{};
  std::size_t held = 0;
};

struct floor_counts {
  std::atomic<long> connected{0};
  std::atomic<long> failed{0};
};

// Four fixed answers to a read of two holding registers, for up to four requests at once.
std::array<std::uint8_t, 36> make_floor_answers() {
  std::array<std::uint8_t, 9> one = {0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02, 0, 0};
  modbus::put_crc(one);
  std::array<std::uint8_t, 36> answers{};
  for (std::size_t k = 0; k < answers.size(); ++k) answers[k] = one[k % one.size()];
  return answers;
}

const std::array<std::uint8_t, 36> floor_answers = make_floor_answers();

void floor_read(floor_device& d) {
  d.socket.async_read_some(
      boost::asio::buffer(d.in.data() + d.held, d.in.size() - d.held),
      [&d](const boost::system::error_code& error, std::size_t n) {
        if (error) return;
        d.held += n;
        const std::size_t frames = d.held / 8;
        if (frames == 0) {
          floor_read(d);
          return;
        }
        std::memmove(d.in.data(), d.in.data() + frames * 8, d.held - frames * 8);
        d.held -= frames * 8;
        // Written at once: an answer this small always fits the empty send buffer, and an
        // asynchronous write's completion would wait in the loop's queue behind every device.
        const std::size_t length = frames * 9;
        boost::system::error_code e;
        const std::size_t sent =
            d.socket.write_some(boost::asio::buffer(floor_answers.data(), length), e);
        if (e && e != boost::asio::error::would_block) return;
        if (sent == length) {
          floor_read(d);
          return;
        }
        boost::asio::async_write(d.socket,
                                 boost::asio::buffer(floor_answers.data() + sent, length - sent),
                                 [&d](const boost::system::error_code& w, std::size_t) {
                                   if (!w) floor_read(d);
                                 });
      });
}

void floor_start(floor_device& d, const boost::asio::ip::tcp::endpoint& server,
                 std::optional<platform::ipv4_address> source, floor_counts& counts) {
  boost::system::error_code error;
  d.socket.open(boost::asio::ip::tcp::v4(), error);
  if (!error) d.socket.non_blocking(true, error);
  if (!error && source) d.socket.bind({boost::asio::ip::address_v4(ntohl(*source)), 0}, error);
  if (error) {
    ++counts.failed;
    return;
  }
  d.socket.async_connect(server, [&d, &counts](const boost::system::error_code& e) {
    if (e) {
      ++counts.failed;
      return;
    }
    ++counts.connected;
    boost::asio::async_write(d.socket, boost::asio::buffer(d.login),
                             [&d](const boost::system::error_code& w, std::size_t) {
                               if (!w) floor_read(d);
                             });
  });
}

int run_floor(const floor_options& options) {
  platform::raise_open_file_limit();

  // SIGINT and SIGTERM are taken by the main thread alone, which then stops the loops.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address_v4(options.host),
                                              options.port);
  floor_counts counts;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  const int threads = options.threads;
  std::vector<std::deque<floor_device>> loop_devices(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<boost::asio::io_context>(1));
  for (int t = 0; t < threads; ++t) {
    // Each loop makes and starts its own devices, so every device lives on one thread.
    boost::asio::post(*loops[static_cast<std::size_t>(t)], [&, t] {
      auto& mine = loop_devices[static_cast<std::size_t>(t)];
      for (long k = t; k < options.devices; k += threads) {
        floor_device& d = mine.emplace_back(*loops[static_cast<std::size_t>(t)]);
        char id[32];
        std::snprintf(id, sizeof id, "dev%05ld", options.first + k);
        d.login = link::build_login_text(id, auth_code, parser_name);
        std::optional<platform::ipv4_address> source;
        if (!options.sources.empty()) {
          source = options.sources[static_cast<std::size_t>(k) % options.sources.size()];
        }
        floor_start(d, server, source, counts);
      }
    });
  }
  std::vector<std::thread> runners;
  for (auto& loop : loops) {
    runners.emplace_back([&loop] {
      auto guard = boost::asio::make_work_guard(*loop);
      loop->run();
    });
  }
  const timespec bound{static_cast<time_t>(options.duration_s), 0};
  sigtimedwait(&stop_signals, nullptr, &bound);
  for (auto& loop : loops) loop->stop();
  for (std::thread& r : runners) r.join();
  std::printf("floor: %ld devices, %ld connected, %ld failed to connect\n", options.devices,
              counts.connected.load(), counts.failed.load());
  return 0;
}

}  // namespace
}  // namespace rtusim::bench

int main(int argc, char** argv) {
  rtusim::bench::floor_options options;
  CLI::App app("The fleet benchmark's floor fleet", "rtusim_floor_fleet");
  app.add_option("--host", options.host, "the bench server's address");
  app.add_option("--port", options.port, "the bench server's port")->required();
  app.add_option("--devices", options.devices, "how many devices")
      ->required()
      ->check(CLI::PositiveNumber);
  app.add_option("--first", options.first, "the number of the first device's id");
  app.add_option("--threads", options.threads, "event loops")->check(CLI::PositiveNumber);
  app.add_option("--duration", options.duration_s, "the longest it runs, in seconds");
  std::string sources;
  app.add_option("--source", sources, "local addresses to connect from, as rtufleet takes them");
  CLI11_PARSE(app, argc, argv);
  if (!sources.empty()) {
    std::vector<boost::asio::ip::address> read;
    std::string wrong = rtusim::fleet::read_sources(sources, read);
    // The floor connects with the platform's IPv4 calls.
    if (wrong.empty() && !read.front().is_v4()) wrong = "IPv4 addresses only";
    if (!wrong.empty()) {
      std::fprintf(stderr, "rtusim_floor_fleet: --source: %s\n", wrong.c_str());
      return 2;
    }
    for (const auto& a : read) options.sources.push_back(htonl(a.to_v4().to_uint()));
  }
  return rtusim::bench::run_floor(options);
}
