// TLS on the companions' links, end to end: rtufleet against OpenSSL's own server, rtupoll against
// OpenSSL's own client, and the two against each other with certificates both ways. The CAs and
// certificates are made for each test with the openssl command, in a folder of the test's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/process.h"
#include "support/rtupoll_run.h"
#include "support/spawn.h"
#include "support/temporary_file.h"

namespace rtusim {
namespace {

using test::program_result;
using test::running_program;

constexpr const char* passphrase = "correct horse battery";

// The openssl command on PATH; empty when there is none.
std::string openssl_path() {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string folder; std::getline(path, folder, ':');) {
    const std::string candidate = folder + "/openssl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Two CAs, one trusted and one not; a server certificate for localhost and 127.0.0.1, one for
// scada.example and a device certificate from the trusted one, the device's key once more under a
// passphrase; a device certificate from the other CA.
struct certificates {
  test::scratch_folder folder;
  std::string at(const std::string& name) const { return folder.path + "/" + name; }
};

bool make_certificates(const std::string& openssl, const certificates& made) {
  const std::string dir = made.folder.path;
  const std::string script =
      "set -e; cd '" + dir + "'; o='" + openssl +
      "'\n"
      "key() { $o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $1; }\n"
      "for ca in ca other-ca; do key $ca.key; $o req -x509 -key $ca.key -out $ca.pem -days 2 "
      "-subj /CN=$ca; done\n"
      "issue() { key $1.key; $o req -new -key $1.key -out $1.csr -subj /CN=$1;"
      " printf \"$2\" > $1.ext; ca=${3:-ca};"
      " $o x509 -req -in $1.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial -days 2 "
      "-extfile $1.ext -out $1.pem; }\n"
      "issue server 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n'\n"
      "issue named 'subjectAltName=DNS:scada.example\\n'\n"
      "issue device 'extendedKeyUsage=clientAuth\\n'\n"
      "issue stranger 'extendedKeyUsage=clientAuth\\n' other-ca\n"
      "$o pkey -in device.key -aes256 -passout 'pass:" +
      std::string(passphrase) +
      "' -out device-locked.key\n"
      "printf '%s\\n' '" +
      passphrase + "' > passphrase\n";
  const program_result result = test::run_program({"/bin/sh", "-c", script}, 30000);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.exit_status == 0;
}

// An openssl s_server or s_client whose standard input stays open (either ends its link when its
// input ends) and takes what the test sends; its output goes to a file.
class openssl_peer {
 public:
  explicit openssl_peer(std::vector<std::string> args) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    input_ = in[1];
    pid_ = support::spawn_program(
        {.args = std::move(args), .in = in[0], .out = dup(out_fd()), .err = dup(err_fd())});
    close(in[0]);
  }
  ~openssl_peer() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) support::stop_process(pid_, SIGTERM, 5000);
  }
  openssl_peer(const openssl_peer&) = delete;
  openssl_peer& operator=(const openssl_peer&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& text) const {
    EXPECT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string out() const { return out_.text(); }
  std::string err() const { return err_.text(); }
  // Waits at most timeout_ms for the text in the output, or with in_errors in the errors.
  bool shows(const std::string& text, int timeout_ms, bool in_errors = false) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while ((in_errors ? err() : out()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  int out_fd() const { return open(out_.path.c_str(), O_WRONLY | O_CLOEXEC); }
  int err_fd() const { return open(err_.path.c_str(), O_WRONLY | O_CLOEXEC); }

  test::temporary_file out_;
  test::temporary_file err_;
  pid_t pid_ = -1;
  int input_ = -1;
};

class tls : public ::testing::Test {
 protected:
  void SetUp() override {
    openssl_ = openssl_path();
    if (openssl_.empty()) GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_TRUE(make_certificates(openssl_, files_));
  }
  std::string file(const std::string& name) const { return files_.at(name); }

  std::string openssl_;
  certificates files_;
};

nlohmann::json json_of(const test::temporary_file& file) {
  return nlohmann::json::parse(file.text(), nullptr, false);
}

// Each case has an s_server of its own: a plain one; one that requires a certificate of the device;
// or one that answers for scada.example with that name's certificate, as a server of several names
// does by the SNI it is sent, and with a fatal alert to another name sent.
TEST_F(tls, rtufleet_logs_in_to_openssl_s_server_only_when_both_pass_the_checks) {
  struct verify_case {
    const char* name;
    std::vector<std::string> options;
    const char* failure;                // in the trace; null: the login arrives
    std::vector<std::string> server{};  // s_server's options beside its certificate
    // The device's side of the handshake passed, and its login went out, before the refusal (a
    // TLS 1.3 server checks the device's certificate after that): each attempt counts a login.
    bool login_sent = false;
  };
  const std::vector<std::string> wants_certificate = {"-Verify", "1", "-CAfile", file("ca.pem")};
  const std::vector<std::string> named = {"-servername",      "scada.example", "-cert2",
                                          file("named.pem"),  "-key2",         file("named.key"),
                                          "-servername_fatal"};
  const std::vector<verify_case> cases = {
      {"trusted, checked against the address dialled", {"--tls-ca", file("ca.pem")}, nullptr},
      {"trusted, checked against the name given",
       {"--tls-ca", file("ca.pem"), "--tls-server-name", "localhost"},
       nullptr},
      {"a name the certificate does not carry",
       {"--tls-ca", file("ca.pem"), "--tls-server-name", "scada.example"},
       "certificate verify failed (hostname mismatch)"},
      {"a CA that is not trusted",
       {"--tls-ca", file("other-ca.pem")},
       "certificate verify failed (unable to get local issuer certificate)"},
      {"the system's store, which has not the test's CA",
       {},
       "certificate verify failed (unable to get local issuer certificate)"},
      {"the device's certificate, to a server that checks it",
       {"--tls-ca", file("ca.pem"), "--tls-cert", file("device.pem"), "--tls-key",
        file("device.key")},
       nullptr,
       wants_certificate},
      {"no certificate, to a server that requires one",
       {"--tls-ca", file("ca.pem")},
       "tlsv13 alert certificate required",
       wants_certificate,
       true},
      {"the name given, sent as SNI, picks that name's certificate",
       {"--tls-ca", file("ca.pem"), "--tls-server-name", "scada.example"},
       nullptr,
       named},
      {"another name sent as SNI",
       {"--tls-ca", file("ca.pem"), "--tls-server-name", "localhost"},
       "tlsv1 unrecognized name",
       named},
  };
  for (const verify_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> server_args = {
        openssl_,           "s_server", "-accept",          "127.0.0.1:0", "-cert",
        file("server.pem"), "-key",     file("server.key"), "-quiet"};
    server_args.insert(server_args.end(), c.server.begin(), c.server.end());
    const openssl_peer server(server_args);
    const int port = test::listening_port_of(server.pid(), 10000);
    ASSERT_GT(port, 0) << server.err();
    test::temporary_file json;
    test::temporary_file transcript;
    std::vector<std::string> args = {RTUFLEET_BINARY,
                                     "--port",
                                     std::to_string(port),
                                     "--tls",
                                     "--duration",
                                     "1.5",
                                     "--reconnect-min-ms",
                                     "200",
                                     "--reconnect-max-ms",
                                     "200",
                                     "--trace",
                                     "--summary-json",
                                     json.path,
                                     "--transcript",
                                     transcript.path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    running_program fleet(args, {"RTUFLEET_AUTH=fleet-code"});
    if (c.failure == nullptr) {
      EXPECT_TRUE(server.shows("*dev00001#fleet-code#parser*", 10000)) << server.out();
    }
    const program_result result = fleet.finish(20000);
    const nlohmann::json summary = json_of(json);
    if (c.failure == nullptr) {
      EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
      EXPECT_EQ(summary["logins"], 1);
      EXPECT_EQ(summary["link_ends"]["handshake_failed"], 0);
      continue;
    }
    EXPECT_EQ(result.exit_status, 1);
    // Nothing went out: the server never saw a byte of the login.
    EXPECT_EQ(server.out(), "");
    const int failed = summary["link_ends"]["handshake_failed"].get<int>();
    if (c.login_sent) {
      // The run may end between a login and the alert that refuses it: that link ends with the
      // run, its login counted all the same.
      EXPECT_GE(summary["logins"].get<int>(), failed) << summary.dump();
      EXPECT_LE(summary["logins"].get<int>(), failed + 1) << summary.dump();
    } else {
      EXPECT_EQ(summary["logins"], 0);
    }
    // Each failure ends the link, and the device dials again after its backoff.
    EXPECT_GE(summary["link_ends"]["handshake_failed"], 2) << summary.dump();
    EXPECT_NE(result.out.find("dev00001 TLS handshake with server(127.0.0.1," +
                              std::to_string(port) + ") failed: " + c.failure + "\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(transcript.text().find(R"("kind":"handshake failed","reason":")" +
                                     std::string(c.failure) + "\""),
              std::string::npos)
        << transcript.text();
    EXPECT_NE(transcript.text().find(R"("kind":"close","cause":"handshake failed")"),
              std::string::npos);
  }
}

TEST_F(tls, rtupoll_serves_openssl_s_client_and_counts_what_fails_the_handshake) {
  test::rtupoll_run server({"--tls-cert", file("server.pem"), "--tls-key", file("server.key"),
                            "--polls", "2", "--devices", "1", "--interval-ms", "50", "--timeout-ms",
                            "300", "--login-timeout-ms", "500"});
  ASSERT_NE(server.port, "0") << server.program.output();
  const int port = std::stoi(server.port);

  // A client that connects and never begins its handshake is closed at the login timeout.
  const test::owned_socket stalled(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(stalled.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // One that trusts another CA gives up on the server.
  const openssl_peer distrusting({openssl_, "s_client", "-connect", "127.0.0.1:" + server.port,
                                  "-CAfile", file("other-ca.pem"), "-verify_return_error",
                                  "-quiet"});

  const openssl_peer client({openssl_, "s_client", "-connect", "127.0.0.1:" + server.port,
                             "-CAfile", file("ca.pem"), "-verify_return_error", "-quiet"});
  client.send("*dev1#any#parser*");
  // The requests arrive through TLS as they would in the clear: read two holding registers.
  const std::string request("\x01\x03\x00\x00\x00\x02\xC4\x0B", 8);
  EXPECT_TRUE(client.shows(request + request, 10000)) << client.err();
  const program_result result = server.program.finish(20000);
  EXPECT_NE(result.out.find("dev1 (127.0.0.1:"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("logged in, product dev1, parser parser"), std::string::npos);
  EXPECT_NE(result.out.find("TLS handshake failed: no handshake within the login timeout"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("TLS handshake failed: tlsv1 alert unknown ca"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\nTLS handshakes failed: 2\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\ndevices: 1 (0 failed, 0 refused at login)\n"), std::string::npos);
}

// With --tls-client-ca rtupoll takes a device that shows a certificate from that CA, and refuses
// one that shows none, or one from another CA, going on with the others.
TEST_F(tls, rtupoll_takes_openssl_s_client_only_with_a_certificate_from_its_client_ca) {
  test::rtupoll_run server({"--tls-cert", file("server.pem"), "--tls-key", file("server.key"),
                            "--tls-client-ca", file("ca.pem"), "--polls", "2", "--devices", "1",
                            "--interval-ms", "50"});
  ASSERT_NE(server.port, "0") << server.program.output();
  const auto client_with = [&](const std::vector<std::string>& certificate) {
    std::vector<std::string> args = {openssl_,
                                     "s_client",
                                     "-connect",
                                     "127.0.0.1:" + server.port,
                                     "-CAfile",
                                     file("ca.pem"),
                                     "-verify_return_error",
                                     "-quiet"};
    args.insert(args.end(), certificate.begin(), certificate.end());
    return args;
  };
  struct refusal {
    const char* name;
    std::vector<std::string> certificate;
    std::string alert;   // what the client hears
    std::string reason;  // what rtupoll says
  };
  const refusal cases[] = {
      {"no certificate",
       {},
       "tlsv13 alert certificate required",
       "peer did not return a certificate"},
      {"one from another CA",
       {"-cert", file("stranger.pem"), "-key", file("stranger.key")},
       "tlsv1 alert unknown ca",
       "certificate verify failed (unable to get local issuer certificate)"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const openssl_peer refused(client_with(c.certificate));
    refused.send("*stranger#any#parser*");
    EXPECT_TRUE(refused.shows(c.alert, 10000, true)) << refused.err();
    EXPECT_EQ(refused.out(), "") << "no poll";
  }
  const openssl_peer client(client_with({"-cert", file("device.pem"), "-key", file("device.key")}));
  client.send("*dev1#any#parser*");
  const std::string request("\x01\x03\x00\x00\x00\x02\xC4\x0B", 8);
  EXPECT_TRUE(client.shows(request + request, 10000)) << client.err();
  const program_result result = server.program.finish(20000);
  EXPECT_NE(result.out.find("logged in, product dev1, parser parser"), std::string::npos)
      << result.out;
  for (const refusal& c : cases) {
    EXPECT_NE(result.out.find("TLS handshake failed: " + c.reason), std::string::npos)
        << result.out;
  }
  EXPECT_NE(result.out.find("\nTLS handshakes failed: 2\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\ndevices: 1 (0 failed, 0 refused at login)\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("stranger"), std::string::npos) << "no login of a refused one";
}

TEST_F(tls, rtufleet_and_rtupoll_check_each_other) {
  test::temporary_file poll_json;
  test::rtupoll_run server({"--tls-cert", file("server.pem"), "--tls-key", file("server.key"),
                            "--tls-client-ca", file("ca.pem"), "--polls", "3", "--devices", "2",
                            "--interval-ms", "50", "--summary-json", poll_json.path});
  ASSERT_NE(server.port, "0") << server.program.output();
  const std::vector<std::string> to_server = {RTUFLEET_BINARY, "--port",   server.port,
                                              "--tls",         "--tls-ca", file("ca.pem")};

  // A device without a certificate is refused; under TLS 1.3 the server says so after the
  // device's side of the handshake, in the alert that ends its first read.
  test::temporary_file refused_json;
  std::vector<std::string> without = to_server;
  without.insert(without.end(), {"--duration", "1", "--trace", "--no-reconnect", "--summary-json",
                                 refused_json.path});
  const program_result refused = test::run_program(without, 20000, {"RTUFLEET_AUTH=code"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.out.find("failed: tlsv13 alert certificate required\n"), std::string::npos)
      << refused.out;
  EXPECT_EQ(json_of(refused_json)["link_ends"]["handshake_failed"], 1);

  // Two devices with the certificate, its key under a passphrase read from a file.
  test::temporary_file json;
  std::vector<std::string> with = to_server;
  with.insert(with.end(),
              {"--devices", "2", "--tls-cert", file("device.pem"), "--tls-key",
               file("device-locked.key"), "--tls-key-passphrase-file", file("passphrase"),
               "--no-reconnect", "--trace", "--summary-json", json.path});
  running_program fleet(with, {"RTUFLEET_AUTH=code"});
  EXPECT_EQ(test::command_line_of(fleet.pid()).find(passphrase), std::string::npos);
  const program_result polled = server.program.finish(30000);
  EXPECT_EQ(polled.exit_status, 0) << polled.out;
  EXPECT_NE(polled.out.find("\ngood answers: 6\n"), std::string::npos) << polled.out;
  EXPECT_NE(polled.out.find("\nTLS handshakes failed: 1\n"), std::string::npos) << polled.out;
  EXPECT_EQ(json_of(poll_json)["tls_handshakes_failed"], 1);
  const program_result result = fleet.finish(20000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  const nlohmann::json summary = json_of(json);
  EXPECT_EQ(summary["answers"], 6);
  // rtupoll ended the links with its close_notify: an orderly close.
  EXPECT_EQ(summary["link_ends"]["closed"], 2) << summary.dump();
  EXPECT_EQ((result.out + result.err).find(passphrase), std::string::npos);
}

TEST_F(tls, links_that_go_silent_reset_and_close_on_purpose_come_back_and_answer) {
  test::rtupoll_run server({"--tls-cert", file("server.pem"), "--tls-key", file("server.key"),
                            "--interval-ms", "20", "--timeout-ms", "200", "--drop-after", "0",
                            "--quiet"});
  ASSERT_NE(server.port, "0") << server.program.output();
  test::temporary_file json;
  const program_result result = test::run_program(
      {RTUFLEET_BINARY,      "--port",       server.port,          "--tls",
       "--tls-ca",           file("ca.pem"), "--devices",          "3",
       "--duration",         "2.5",          "--reconnect-min-ms", "50",
       "--reconnect-max-ms", "50",           "--fault-at",         "0.5s:silent=0.4s",
       "--fault-at",         "1.2s:reset",   "--fault-at",         "1.7s:close",
       "--summary-json",     json.path},
      20000, {"RTUFLEET_AUTH=code"});
  kill(server.program.pid(), SIGINT);
  const program_result polled = server.program.finish(10000);
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  const nlohmann::json summary = json_of(json);
  // Each device dialled again after the reset and the close, and was answered each time.
  EXPECT_EQ(summary["logins"], 9) << summary.dump();
  EXPECT_EQ(summary["link_ends"]["fault"], 6);
  EXPECT_EQ(summary["link_ends"]["handshake_failed"], 0);
  EXPECT_EQ(summary["link_ends"]["failed"], 0);
  EXPECT_NE(polled.out.find("\ndevices: 9 ("), std::string::npos) << polled.out;
  // About 40 answers a second for each device while it is online; the silences cost some.
  EXPECT_GT(summary["answers"], 150) << summary.dump();
  EXPECT_EQ(polled.out.find("TLS handshakes failed"), std::string::npos) << polled.out;
}

TEST_F(tls, a_key_that_does_not_open_stops_the_run_before_anything_connects) {
  const test::loopback_listener listener = test::listen_on_loopback();
  struct key_case {
    const char* name;
    std::vector<std::string> environment;
    std::vector<std::string> options;
    std::string error;
  };
  const std::vector<key_case> cases = {
      {"no passphrase for a locked key",
       {},
       {"--tls-cert", file("device.pem"), "--tls-key", file("device-locked.key")},
       "rtufleet: --tls: the key "},
      {"a wrong passphrase from the environment",
       {"RTUFLEET_TLS_KEY_PASSPHRASE=wrong words"},
       {"--tls-cert", file("device.pem"), "--tls-key", file("device-locked.key")},
       "rtufleet: --tls: the key "},
      {"a key of another certificate",
       {},
       {"--tls-cert", file("server.pem"), "--tls-key", file("device.key")},
       "rtufleet: --tls: the key " + file("device.key") + ": key values mismatch"},
      {"a certificate without its key",
       {},
       {"--tls-cert", file("device.pem")},
       "rtufleet: --tls: a certificate and its key go together: give both"},
      {"a CA file that is not there",
       {},
       {"--tls-ca", file("none.pem")},
       "rtufleet: --tls: the CA file "},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {RTUFLEET_BINARY, "--port",     std::to_string(listener.port),
                                     "--tls",         "--duration", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::string> environment = c.environment;
    environment.push_back("RTUFLEET_AUTH=code");
    const program_result result = test::run_program(args, 10000, environment);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("wrong words"), std::string::npos);
    EXPECT_EQ(test::accept_within(listener, 0).get(), -1);
  }
  // The environment's passphrase opens the key as the file's does.
  const program_result opened = test::run_program(
      {RTUFLEET_BINARY, "--port", std::to_string(listener.port), "--tls", "--tls-cert",
       file("device.pem"), "--tls-key", file("device-locked.key"), "--duration", "0.2",
       "--no-reconnect"},
      10000, {"RTUFLEET_AUTH=code", std::string("RTUFLEET_TLS_KEY_PASSPHRASE=") + passphrase});
  EXPECT_EQ(opened.err.find("--tls"), std::string::npos) << opened.err;
}

}  // namespace
}  // namespace rtusim
