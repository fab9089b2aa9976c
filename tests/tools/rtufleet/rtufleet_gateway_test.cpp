// rtufleet as a gateway in server mode with Modbus TCP framing, polled by real masters (mbpoll,
// raw sockets) and by rtupoll over a client-mode TCP-framed link.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/argv.h"
#include "support/frames.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/temporary_file.h"
#include "tools/rtufleet/profile/load_profile.h"
#include "tools/rtufleet/settings.h"

namespace rtusim {
namespace {

using test::bytes;
using clock_type = std::chrono::steady_clock;

// A connection to host:port (an IPv4 address), trying again while the fleet starts, at most
// timeout_ms.
test::owned_socket connect_within(std::uint16_t port, int timeout_ms,
                                  const std::string& host = "127.0.0.1") {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (clock_type::now() < deadline) {
    test::owned_socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return {};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return socket;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The example's gateway on port, with its register map: four writable holding registers at 0
// holding 20, a coil, an input register.
std::string server_profile(std::uint16_t port) {
  return "[gateway]\nmode = \"server\"\nlisten = \"127.0.0.1:" + std::to_string(port) +
         "\"\nframing = \"tcp\"\n"
         "[[units]]\nunit = 1\n"
         "[[units.holding_registers]]\naddress = 0\ncount = 4\ntype = \"u16\"\nvalue = 20\n"
         "writable = true\n"
         "[[units.coils]]\naddress = 0\nwritable = true\n"
         "[[units.input_registers]]\naddress = 0\ntype = \"u16\"\nvalue = 7\n";
}

// A fleet of two devices in server mode, each on its own port from port on.
struct server_fleet {
  explicit server_fleet(std::uint16_t first_port)
      : port(first_port),
        program({RTUFLEET_BINARY, "--profile", (profile.write(server_profile(port)), profile.path),
                 "--devices", "2", "--duration", "20", "--seed", "1"},
                {"RTUFLEET_AUTH=code"}) {}
  // Ends the run as a signal does, the summary written; a program that ended already has no pid.
  test::program_result stop() {
    if (program.pid() > 0) kill(program.pid(), SIGTERM);
    return program.finish(10000);
  }
  ~server_fleet() { stop(); }
  test::temporary_file profile;
  std::uint16_t port;
  test::running_program program;
};

// Where mbpoll is, or "" when it is not installed.
std::string mbpoll_path() {
  const test::program_result found =
      test::run_program({"/bin/sh", "-c", "command -v mbpoll"}, 5000);
  if (found.exit_status != 0 || found.out.empty()) return "";
  return found.out.substr(0, found.out.find('\n'));
}

// mbpoll one shot at host:port, unit 1, with its output; values, when given, are written.
test::program_result mbpoll(std::uint16_t port, std::vector<std::string> options,
                            const std::vector<std::string>& values = {},
                            const std::string& host = "127.0.0.1") {
  options.insert(options.begin(),
                 {mbpoll_path(), "-m", "tcp", "-p", std::to_string(port), "-a", "1", "-1"});
  options.push_back(host);
  options.insert(options.end(), values.begin(), values.end());
  return test::run_program(options, 10000);
}

TEST(rtufleet_gateway, mbpoll_reads_writes_and_gets_an_exception_from_each_device) {
  if (mbpoll_path().empty()) GTEST_SKIP() << "mbpoll is not installed (apt-get install mbpoll)";
  const std::uint16_t port = test::free_port_pair();
  ASSERT_NE(port, 0);
  server_fleet fleet(port);
  ASSERT_GE(connect_within(port + 1, 10000).get(), 0) << "the second device listens";
  for (const std::uint16_t device_port : {port, static_cast<std::uint16_t>(port + 1)}) {
    SCOPED_TRACE(device_port);
    const std::string written = std::to_string(device_port % 1000);
    EXPECT_TRUE(has_line(mbpoll(device_port, {"-r", "2"}, {written}).out, "Written 1 references."));
    const test::program_result read = mbpoll(device_port, {"-r", "1", "-c", "4"});
    EXPECT_EQ(read.exit_status, 0) << read.out << read.err;
    EXPECT_TRUE(has_line(read.out, "[1]: \t20")) << read.out;
    EXPECT_TRUE(has_line(read.out, "[2]: \t" + written)) << "each device its own registers";
    EXPECT_TRUE(has_line(read.out, "[4]: \t20")) << read.out;
    EXPECT_TRUE(
        has_line(mbpoll(device_port, {"-t", "0", "-r", "1"}, {"1"}).out, "Written 1 references."));
    const test::program_result coil = mbpoll(device_port, {"-t", "0", "-r", "1"});
    EXPECT_TRUE(has_line(coil.out, "[1]: \t1")) << coil.out;
    const test::program_result input = mbpoll(device_port, {"-t", "3", "-r", "1"});
    EXPECT_TRUE(has_line(input.out, "[1]: \t7")) << input.out;
    const test::program_result missing = mbpoll(device_port, {"-r", "10"});
    EXPECT_NE((missing.out + missing.err).find("Illegal data address"), std::string::npos)
        << missing.out << missing.err;
  }
}

// Each device on an address of its own from a random 127.x.y.1, all on one port, as gateways on
// the standard port of their own addresses are.
TEST(rtufleet_gateway, mbpoll_reads_each_device_on_its_own_address_on_one_port) {
  if (mbpoll_path().empty()) GTEST_SKIP() << "mbpoll is not installed (apt-get install mbpoll)";
  std::random_device random;
  const std::string network =
      "127." + std::to_string(1 + random() % 254) + "." + std::to_string(1 + random() % 254) + ".";
  const std::uint16_t port = test::listen_on_loopback().port;
  test::running_program fleet({RTUFLEET_BINARY, "--mode", "server", "--framing", "tcp",
                               "--listen-step", "address", "--listen",
                               network + "1:" + std::to_string(port), "--devices", "3",
                               "--duration", "20", "--seed", "1"});
  ASSERT_GE(connect_within(port, 10000, network + "3").get(), 0) << "the third device listens";
  std::vector<std::string> registers;
  for (const std::string last : {"1", "2", "3"}) {
    SCOPED_TRACE(network + last);
    const test::program_result read = mbpoll(port, {"-r", "1", "-c", "4"}, {}, network + last);
    EXPECT_EQ(read.exit_status, 0) << read.out << read.err;
    const std::size_t first = read.out.find("[1]: \t");
    ASSERT_NE(first, std::string::npos) << read.out;
    registers.push_back(read.out.substr(first));
  }
  EXPECT_NE(registers[0], registers[1]) << "each address its own device";
  EXPECT_NE(registers[1], registers[2]) << "each address its own device";
  EXPECT_LT(connect_within(port + 1, 200, network + "1").get(), 0) << "one port, not one a device";
  kill(fleet.pid(), SIGTERM);
  const test::program_result result = fleet.finish(10000);
  EXPECT_TRUE(has_line(result.out, "requests: 3 (answered 3, error commands 0)")) << result.out;
}

bytes mbap_read(std::uint16_t transaction, std::uint16_t protocol = 0, std::uint8_t length = 6) {
  return {static_cast<std::uint8_t>(transaction >> 8),
          static_cast<std::uint8_t>(transaction),
          static_cast<std::uint8_t>(protocol >> 8),
          static_cast<std::uint8_t>(protocol),
          0,
          length,
          0x01,
          0x03,
          0x00,
          0x00,
          0x00,
          0x01};
}

// The answer to mbap_read: one register holding 20, under the transaction.
bytes mbap_answer(std::uint16_t transaction) {
  return {static_cast<std::uint8_t>(transaction >> 8),
          static_cast<std::uint8_t>(transaction),
          0,
          0,
          0,
          5,
          0x01,
          0x03,
          0x02,
          0x00,
          20};
}

// A fleet of two devices in server mode, with a master connected to the first.
struct fleet_and_master {
  std::uint16_t port = test::free_port_pair();
  server_fleet fleet{port};
  test::owned_socket master = connect_within(port, 10000);
};

// Several masters on one device are answered in turn, a request at a time, as a gateway in front
// of one serial line answers them: each gets the answers to its own requests, and a master that
// keeps its connection open holds up no one.
TEST(rtufleet_gateway, several_masters_on_one_device_are_answered_in_turn) {
  fleet_and_master f;
  test::owned_socket& first = f.master;
  ASSERT_GE(first.get(), 0);
  test::write_all(first.get(), mbap_read(1));
  EXPECT_EQ(test::read_exactly(first.get(), 11, 5000), mbap_answer(1));
  test::owned_socket second = connect_within(f.port, 5000);
  ASSERT_GE(second.get(), 0);
  test::write_all(second.get(), mbap_read(7));
  EXPECT_EQ(test::read_exactly(second.get(), 11, 5000), mbap_answer(7)) << "while the first stays";
  test::write_all(first.get(), mbap_read(2));
  EXPECT_EQ(test::read_exactly(first.get(), 11, 5000), mbap_answer(2));
  // Both at once, several requests each: every answer goes to the master that asked.
  const auto five = [](std::uint16_t first_transaction, bytes (*frame)(std::uint16_t)) {
    bytes all;
    for (std::uint16_t k = 0; k < 5; ++k) {
      const bytes one = frame(static_cast<std::uint16_t>(first_transaction + k));
      all.insert(all.end(), one.begin(), one.end());
    }
    return all;
  };
  test::write_all(first.get(), five(100, [](std::uint16_t t) { return mbap_read(t); }));
  test::write_all(second.get(), five(200, [](std::uint16_t t) { return mbap_read(t); }));
  const bytes to_first = five(100, mbap_answer);
  const bytes to_second = five(200, mbap_answer);
  EXPECT_EQ(test::read_exactly(first.get(), to_first.size(), 5000), to_first);
  EXPECT_EQ(test::read_exactly(second.get(), to_second.size(), 5000), to_second);
  first.reset();
  test::write_all(second.get(), mbap_read(8));
  EXPECT_EQ(test::read_exactly(second.get(), 11, 5000), mbap_answer(8)) << "after the first left";
  test::write_all(second.get(), mbap_read(9));
  EXPECT_EQ(test::read_exactly(second.get(), 11, 5000), mbap_answer(9));

  // Four more wait beside the second, each answered in its turn; a sixth at once is closed at
  // once. Every master taken counts as a login, the one turned away not.
  std::vector<test::owned_socket> more;
  for (std::uint16_t transaction = 300; transaction < 304; ++transaction) {
    more.push_back(connect_within(f.port, 5000));
    ASSERT_GE(more.back().get(), 0);
    test::write_all(more.back().get(), mbap_read(transaction));
    EXPECT_EQ(test::read_exactly(more.back().get(), 11, 5000), mbap_answer(transaction));
  }
  const test::owned_socket turned_away = connect_within(f.port, 5000);
  ASSERT_GE(turned_away.get(), 0);
  EXPECT_FALSE(test::stays_silent(turned_away.get(), 5000)) << "closed at once";
  EXPECT_TRUE(test::read_until_closed(turned_away.get(), 1000).empty());
  const test::program_result result = f.fleet.stop();
  EXPECT_TRUE(has_line(result.out, "logins: 6")) << result.out;
}

TEST(rtufleet_gateway, a_wrong_protocol_id_is_dropped_and_a_length_out_of_range_closes_the_link) {
  fleet_and_master f;
  test::owned_socket& master = f.master;
  ASSERT_GE(master.get(), 0);
  bytes stream = mbap_read(1, 1);
  const bytes good = mbap_read(2);
  stream.insert(stream.end(), good.begin(), good.end());
  test::write_all(master.get(), stream);
  EXPECT_EQ(test::read_exactly(master.get(), 11, 5000), mbap_answer(2)) << "only the good one";
  test::write_all(master.get(), mbap_read(3, 0, 255));
  EXPECT_TRUE(test::read_until_closed(master.get(), 5000).empty()) << "closed unanswered";

  const test::program_result result = f.fleet.stop();
  EXPECT_TRUE(has_line(result.out, "requests: 3 (answered 1, error commands 2)")) << result.out;
  EXPECT_NE(result.out.find("lost step 1"), std::string::npos) << result.out;
}

TEST(rtufleet_gateway, rtupoll_polls_a_tcp_framed_fleet_with_four_requests_in_flight) {
  test::rtupoll_run server({"--framing", "tcp", "--in-flight", "4", "--interval-ms", "0", "--polls",
                            "40", "--devices", "3", "--quiet"});
  ASSERT_NE(server.port, "0");
  test::temporary_file json;
  test::running_program fleet({RTUFLEET_BINARY, "--port", server.port, "--framing", "tcp",
                               "--devices", "3", "--no-reconnect", "--summary-json", json.path},
                              {"RTUFLEET_AUTH=code"});
  const test::program_result polled = server.program.finish(30000);
  EXPECT_EQ(polled.exit_status, 0) << polled.out;
  EXPECT_TRUE(has_line(polled.out, "good answers: 120")) << polled.out;
  const test::program_result result = fleet.finish(20000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  const nlohmann::json summary = nlohmann::json::parse(file_text(json.path));
  EXPECT_EQ(summary["answers"], 120);
  EXPECT_EQ(summary["error_commands"], 0);
  EXPECT_EQ(summary["bytes_in"], 120 * 12) << "MBAP requests, no CRC";
}

// A run from device 3 on with the profile of the text, over the options already in settings; the
// profile's error, or "".
std::string load_from_device_3(const std::string& text, fleet::fleet_settings& settings) {
  test::temporary_file file;
  file.write(text);
  settings.first = 3;
  profile::fleet_profile loaded;
  const std::string why = profile::load_fleet_profile(file.path, loaded);
  settings.profile = std::move(loaded);
  return why;
}

// The profile's keys come over the options; a range's own listen address is its first device's,
// the file's the run's first device's.
TEST(rtufleet_gateway, each_device_takes_its_mode_framing_and_port_from_its_profile_or_options) {
  fleet::fleet_settings settings;
  ASSERT_EQ(load_from_device_3(
                "[gateway]\nmode = \"server\"\nlisten = \"127.0.0.1:9000\"\n"
                "[[units]]\nunit = 1\n"
                "[[devices]]\nfirst = 5\nlast = 6\n[devices.gateway]\nlisten = \"127.0.0.2:9100\"\n"
                "framing = \"tcp\"\n"
                "[[devices]]\nfirst = 8\n[devices.gateway]\nmode = \"client\"\n",
                settings),
            "");
  struct expected_link {
    long number;
    profile::work_mode mode;
    link::framing framing;
    std::string host;
    long port;
  };
  using profile::work_mode;
  const expected_link cases[] = {
      {3, work_mode::server, link::framing::rtu, "127.0.0.1", 9000},
      {4, work_mode::server, link::framing::rtu, "127.0.0.1", 9001},
      {5, work_mode::server, link::framing::tcp, "127.0.0.2", 9100},
      {6, work_mode::server, link::framing::tcp, "127.0.0.2", 9101},
      {7, work_mode::server, link::framing::rtu, "127.0.0.1", 9004},
      {8, work_mode::client, link::framing::rtu, "127.0.0.1", 9005},
  };
  for (const expected_link& c : cases) {
    SCOPED_TRACE(c.number);
    const fleet::device_link link = fleet::device_link_of(settings, c.number);
    EXPECT_EQ(link.mode, c.mode);
    EXPECT_EQ(link.framing, c.framing);
    EXPECT_EQ(link.listen_host, c.host);
    EXPECT_EQ(link.listen_port, c.port);
  }
}

// With listen_step address the device number steps the address, IPv4's 32-bit number or IPv6's
// 128-bit one, the port staying; a profile's listen_step comes over --listen-step.
TEST(rtufleet_gateway, each_device_steps_its_listen_address_from_its_profile_or_options) {
  fleet::fleet_settings settings;
  settings.listen_step = profile::listen_stepping::address;
  ASSERT_EQ(
      load_from_device_3(
          "[gateway]\nmode = \"server\"\nlisten = \"10.0.0.254:502\"\n"
          "[[units]]\nunit = 1\n"
          "[[devices]]\nfirst = 5\nlast = 6\n[devices.gateway]\nlisten = \"[fd00::ffff]:1502\"\n"
          "[[devices]]\nfirst = 8\n[devices.gateway]\nlisten_step = \"port\"\n",
          settings),
      "");
  struct expected_address {
    long number;
    std::string host;
    long port;
  };
  const expected_address cases[] = {
      {3, "10.0.0.254", 502}, {4, "10.0.0.255", 502}, {5, "fd00::ffff", 1502},
      {6, "fd00::1:0", 1502}, {7, "10.0.1.2", 502},   {8, "10.0.0.254", 507},
  };
  for (const expected_address& c : cases) {
    SCOPED_TRACE(c.number);
    const fleet::device_link link = fleet::device_link_of(settings, c.number);
    EXPECT_EQ(link.listen_host, c.host);
    EXPECT_EQ(link.listen_port, c.port);
    EXPECT_EQ(link.listen_error, "");
  }
}

// What a device holds open, by which the open-file limit is reckoned for one process and for
// workers: a socket a link (one a server with the policy all), and a listener in server mode.
TEST(rtufleet_gateway, each_device_counts_a_socket_a_link_and_its_listener) {
  test::temporary_file profile;
  profile.write(
      "[gateway]\nservers = [\"127.0.0.1:5020\", \"127.0.0.2:5020\", \"127.0.0.3:5020\"]\n"
      "server_policy = \"all\"\n[[units]]\nunit = 1\n"
      "[[devices]]\nfirst = 2\nlast = 2\n[devices.gateway]\nmode = \"server\"\n"
      "[[devices]]\nfirst = 3\nlast = 3\n[devices.gateway]\nservers = [\"127.0.0.1:5020\"]\n");
  const std::vector<std::string> args{"rtufleet", "--profile", profile.path, "--devices",
                                      "3",        "--auth",    "code"};
  fleet::fleet_settings settings;
  ASSERT_EQ(fleet::read_settings(static_cast<int>(args.size()), test::make_argv(args), settings),
            std::nullopt);
  struct held {
    long number;
    long descriptors;
  };
  for (const held& c : {held{1, 3}, held{2, 2}, held{3, 1}}) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(fleet::descriptors_of(settings, c.number), c.descriptors);
  }
}

// A shard's devices, and so a worker's, listen where a single process would have them: from the
// fleet's first device on, not the shard's.
TEST(rtufleet_gateway, a_shard_listens_where_the_whole_fleet_would) {
  struct shard_case {
    std::string step;
    long number;
    std::string host;
    long port;
  };
  const shard_case cases[] = {
      {"port", 8, "127.0.0.1", 5025},
      {"address", 8, "127.0.0.6", 5020},
  };
  for (const shard_case& c : cases) {
    SCOPED_TRACE(c.step);
    const std::vector<std::string> args{"rtufleet",
                                        "--mode",
                                        "server",
                                        "--listen-step",
                                        c.step,
                                        "--listen",
                                        "127.0.0.1:5020",
                                        "--first",
                                        "3",
                                        "--devices",
                                        "8",
                                        "--shard",
                                        "1/2"};
    fleet::fleet_settings settings;
    ASSERT_EQ(fleet::read_settings(static_cast<int>(args.size()), test::make_argv(args), settings),
              std::nullopt);
    EXPECT_EQ(settings.first, 7);
    const fleet::device_link link = fleet::device_link_of(settings, c.number);
    EXPECT_EQ(link.listen_host, c.host);
    EXPECT_EQ(link.listen_port, c.port);
  }
}

// A listen address it cannot use, and TLS, which is the dialling device's: from the options, or
// for a profile's range of devices in server mode beside a gateway in client mode.
TEST(rtufleet_gateway, refuses_a_listen_address_it_cannot_use_and_tls) {
  test::temporary_file profile;
  profile.write(
      "[gateway]\nmode = \"client\"\n[[units]]\nunit = 1\n"
      "[[devices]]\nfirst = 2\n[devices.gateway]\nmode = \"server\"\ntls = true\n");
  test::temporary_file named_listen;
  named_listen.write(
      "[gateway]\nlisten = \"localhost:502\"\nlisten_step = \"address\"\n[[units]]\nunit = 1\n");
  const std::string no_tls =
      "rtufleet: TLS is for devices in client mode; a device in server mode listens in plain TCP";
  struct refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const refusal cases[] = {
      {{"--listen", "127.0.0.1"}, "rtufleet: --listen: HOST:PORT, such as 127.0.0.1:5020"},
      {{"--listen", "127.0.0.1:65535", "--devices", "2"},
       "rtufleet: device 2 would listen on port 65536, past 65535: choose a lower base port "
       "(--listen) or fewer devices"},
      {{"--listen-step", "address", "--listen", "localhost:502"},
       "rtufleet: device 1: --listen-step address needs a numeric listen address, not the name "
       "localhost"},
      {{"--listen-step", "address", "--listen", "255.255.255.254:502", "--devices", "3"},
       "rtufleet: device 3 would listen on an address past 255.255.255.255: choose a lower base "
       "address (--listen) or fewer devices"},
      {{"--listen-step", "address", "--listen", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:502",
        "--devices", "2", "--first", "4"},
       "rtufleet: device 5 would listen on an address past "
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff: "
       "choose a lower base address (--listen) or fewer devices"},
      {{"--listen", "127.0.0.1:65534", "--devices", "4", "--workers", "2"},
       "rtufleet: device 3 would listen on port 65536, past 65535: choose a lower base port "
       "(--listen) or fewer devices"},
      {{"--listen-step", "host"}, "--listen-step: host not in {port,address}"},
      {{"--framing", "udp"}, "--framing: udp not in {rtu,tcp}"},
      {{"--tls"}, no_tls},
      {{"--profile", profile.path, "--devices", "2"}, no_tls},
      {{"--profile", named_listen.path},
       "rtufleet: device 1: its profile's listen_step = \"address\" needs a numeric listen "
       "address, not the name localhost"},
  };
  for (const refusal& c : cases) {
    std::vector<std::string> args{RTUFLEET_BINARY, "--mode", "server"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::program_result result = test::run_program(args, 10000, {"RTUFLEET_AUTH=code"});
    EXPECT_EQ(result.exit_status, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace rtusim
