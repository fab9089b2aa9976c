// A build without OpenSSL (the Windows one): no TLS context can be made, so no link either.

#include "tools/common/tls.h"

namespace rtusim::tools {

// False for every error: without a TLS link there is no missing close_notify to tell apart.
bool tls_peer_closed(const boost::system::error_code&) {
  return false;
}

bool tls_link_broken(const boost::system::error_code&) {
  return false;
}

// The error's own message is all there is, as no OpenSSL reason can be behind it.
std::string tls_error_text(const boost::system::error_code& error) {
  return error.message();
}

// Fails whatever the files hold; the null result marks the failure and why gives the reason.
std::shared_ptr<const tls_context> make_tls_client_context(const tls_files&, std::string& why) {
  why = "TLS is not in this build";
  return nullptr;
}

std::shared_ptr<const tls_context> make_tls_server_context(const tls_files&, std::string& why) {
  why = "TLS is not in this build";
  return nullptr;
}

// The socket is taken by value, so it closes when this returns.
std::shared_ptr<tls_link> make_tls_client_link(std::shared_ptr<const tls_context>,
                                               boost::asio::ip::tcp::socket, const std::string&) {
  return nullptr;
}

std::shared_ptr<tls_link> make_tls_server_link(std::shared_ptr<const tls_context>,
                                               boost::asio::ip::tcp::socket) {
  return nullptr;
}

}  // namespace rtusim::tools
