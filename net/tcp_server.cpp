/*
 * Listens for and accepts TCP connections, turning dotted text into an address and a peer's
 * address back into text.
 */
#include "net/tcp_server.h"

#include <cstdint>

namespace rtusim::net {

socket_handle tcp_listen(const char* host, int port, int backlog) {
  ipv4_address address = no_address;
  // Text that does not parse ends here, before listen_tcp is called.
  if (!parse_dotted_quad(host, address)) return no_socket;
  return listen_tcp(address, static_cast<std::uint16_t>(port & 0xFFFF), backlog);
}

int tcp_local_port(socket_handle socket) {
  return local_port(socket);
}

socket_handle tcp_accept(socket_handle listener, std::string& peer) {
  ipv4_address address = no_address;
  std::uint16_t port = 0;
  const socket_handle socket = accept_tcp(listener, address, port);
  // Without a connection, peer keeps its old text.
  if (socket != no_socket) peer = address_text(address) + ":" + std::to_string(port);
  return socket;
}

}  // namespace rtusim::net
