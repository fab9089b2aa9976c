/*
 * Thin TCP helpers over the platform layer, which does the socket work; the code here turns host
 * text into an address and an accepted peer into text.
 */
#include "bench/tcp_server.h"

#include <cstdint>

namespace rtusim::bench {

platform::socket_handle tcp_listen(const char* host, int port, int backlog) {
  platform::ipv4_address address = platform::no_address;
  // Text that does not parse ends the call before any socket is asked for.
  if (!platform::parse_dotted_quad(host, address)) return platform::no_socket;
  return platform::listen_tcp(address, static_cast<std::uint16_t>(port & 0xFFFF), backlog);
}

int tcp_local_port(platform::socket_handle socket) {
  return platform::local_port(socket);
}

platform::socket_handle tcp_accept(platform::socket_handle listener, std::string& peer) {
  platform::ipv4_address address = platform::no_address;
  std::uint16_t port = 0;
  const platform::socket_handle socket = platform::accept_tcp(listener, address, port);
  // Without a connection, peer keeps its previous text.
  if (socket != platform::no_socket)
    peer = platform::address_text(address) + ":" + std::to_string(port);
  return socket;
}

}  // namespace rtusim::bench
