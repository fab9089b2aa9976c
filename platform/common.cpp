// The calls that POSIX and Windows spell alike: the address calls of the sockets, which Berkeley
// sockets and the Windows socket interface give the same names and meanings (only the headers
// that declare them differ), and the C library's text of an error number.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cstring>

#include "platform/platform.h"

namespace rtusim::platform {

ipv4_address dotted_address(const char* text) {
  return inet_addr(text);
}

ipv4_address resolve_host_name(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return no_address;
  ipv4_address address = no_address;
  if (found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in record{};
    std::memcpy(&record, found->ai_addr, sizeof record);
    address = record.sin_addr.s_addr;
  }
  freeaddrinfo(found);
  return address;
}

bool parse_dotted_quad(const char* text, ipv4_address& address) {
  in_addr parsed{};
  if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

std::string address_text(ipv4_address address) {
  in_addr record{};
  record.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &record, text, sizeof text);
  return text;
}

std::string error_text(int error) {
  return std::strerror(error);
}

}  // namespace rtusim::platform
