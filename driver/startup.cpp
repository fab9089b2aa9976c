#include "driver/startup.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "driver/console.h"
#include "driver/getopt/getopt.h"
#include "driver/login.h"
#include "driver/service_loop.h"
#include "modbus/random.h"
#include "net/tcp_client.h"

namespace rtusim {

namespace {

constexpr int connect_limit_ms = 10000;
constexpr int receive_timeout_ms = 30000;
constexpr int no_send_timeout = -1;

void print_usage(const char* program) {
  print(std::string("Usage:") + (program != nullptr ? program : "") +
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
        values.code = optarg;
        break;
      case 'n':
        values.parser = optarg;
        break;
      default:
        return false;
    }
  }
  return values.host != nullptr && values.port != nullptr && values.product != nullptr &&
         values.code != nullptr && values.parser != nullptr;
}

int run_rtusim(int argc, char** argv) {
  // Every message is flushed as it is printed, so a buffer only splits large ones in two writes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  modbus::seed_random(static_cast<unsigned>(std::time(nullptr)));

  command_line values;
  if (!read_command_line(argc, argv, values)) {
    print_usage(argc > 0 ? argv[0] : nullptr);
    return -1;
  }

  const int socket = net::tcp_connect(values.host, std::atoi(values.port), connect_limit_ms,
                                      receive_timeout_ms, no_send_timeout);
  if (socket < 0) {
    print(std::string("connect server(") + values.host + "," + values.port + ") failed\n");
    return -1;
  }

  const std::string login = build_login_text(values.product, values.code, values.parser);
  if (net::tcp_send(socket, login.data(), login.size()) != static_cast<int>(login.size())) {
    net::tcp_close(socket);
    print("send login data failed\n");
    return -1;
  }
  print("login data: " + redacted_login_text(values.product, values.code, values.parser) + "\n");

  return run_service_loop(socket);
}

}  // namespace rtusim
