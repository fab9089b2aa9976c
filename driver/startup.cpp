#include "driver/startup.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "driver/console.h"
#include "driver/getopt/getopt.h"
#include "driver/service_loop.h"
#include "link/login.h"
#include "net/tcp_client.h"
#include "platform/platform.h"
#include "session/device_session.h"
#include "session/trace.h"

namespace rtusim {

namespace {

constexpr int connect_limit_ms = 10000;
// The receive timeout is the session's heartbeat period: each one that passes without data is one.
constexpr int receive_timeout_ms =
    static_cast<int>(std::chrono::milliseconds(session::default_heartbeat_period).count());
constexpr int no_send_timeout = -1;

void print_usage(session::console_sink& console, const char* program) {
  console.print(std::string("Usage:") + (program != nullptr ? program : "") +
                " [options]\n"
                "-i tcp server ip\n"
                "-p tcp server port\n"
                "-d product id\n"
                "-a authentication code\n"
                "-n name of parser\n");
}

}  // namespace

bool read_command_line(int argc, char** argv, command_line& values) {
  for (int option; (option = getopt(argc, argv, "i:p:d:a:n:")) != -1;) {
    switch (option) {
      case 'i':
        values.host = optarg;
        break;
      case 'p':
        values.port = optarg;
        break;
      case 'd':
        values.product = optarg;
        break;
      case 'a':
        // Hidden from other users for the rest of the run, as database clients do with a
        // password. The characters are overwritten, not removed, so the elements after it keep
        // their place; an overwritten code never begins with '-', so the scan goes on as it would.
        values.code = optarg;
        platform::hide_secret_argument(optarg);
        break;
      case 'n':
        values.parser = optarg;
        break;
      default:
        return false;
    }
  }
  return values.host != nullptr && values.port != nullptr && values.product != nullptr &&
         values.code.has_value() && values.parser != nullptr;
}

int run_rtusim(int argc, char** argv) {
  // Before any socket: one must never take the console's place and carry its text.
  platform::open_closed_standard_streams();
  stdout_console console;
  platform::start_socket_layer();
  const auto seed = static_cast<unsigned>(std::time(nullptr));

  command_line values;
  if (!read_command_line(argc, argv, values)) {
    print_usage(console, argc > 0 ? argv[0] : nullptr);
    return -1;
  }

  const platform::socket_handle socket = net::tcp_connect(
      values.host, std::atoi(values.port), connect_limit_ms, receive_timeout_ms, no_send_timeout);
  if (socket == platform::no_socket) {
    console.print(session::connect_failed_text(values.host, values.port));
    return -1;
  }

  const std::string login = link::build_login_text(values.product, *values.code, values.parser);
  if (net::tcp_send(socket, login.data(), login.size()) != static_cast<int>(login.size())) {
    net::tcp_close(socket);
    console.print(session::login_failed_text());
    return -1;
  }
  console.print(session::login_sent_text(
      link::redacted_login_text(values.product, *values.code, values.parser)));

  const int status = run_service_loop(socket, console, seed);
  // The trace is the run's output: lost, the run did not do its job.
  return status == 0 && console.failed() ? 1 : status;
}

}  // namespace rtusim
