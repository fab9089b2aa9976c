#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
// After the standard headers: Asio reads their configuration.
#include <boost/asio.hpp>

namespace rtusim::tools {

// TLS on the companions' links, through OpenSSL behind Asio's SSL stream. The Windows build has no
// OpenSSL: there the contexts cannot be made, and say so.

// The files of one side of the link, all PEM.
struct tls_files {
  // The CAs to trust: a client's for the server (empty: the system's store), a server's for the
  // clients' certificates (empty: none asked for).
  std::string ca;
  std::string cert;            // the own certificate chain; a server's is required
  std::string key;             // its private key
  std::string key_passphrase;  // a secret: never printed
};

// The certificates, the key and the checks of one side, shared by every link made with it (from
// any thread).
class tls_context;

// Null, with the reason, when a file cannot be read, the key does not match the certificate, or
// the build has no TLS. A client verifies the server always; a server with a CA requires and
// verifies a client certificate.
std::shared_ptr<const tls_context> make_tls_client_context(const tls_files& files,
                                                           std::string& why);
std::shared_ptr<const tls_context> make_tls_server_context(const tls_files& files,
                                                           std::string& why);

// One TLS link over a connected socket. Its operations run on the socket's executor, one read
// and one write outstanding at most; each keeps the link alive until its handler has run, so the
// owner may drop the link at any time after close() or reset(). A handler that finds its owner
// has moved to another link returns.
class tls_link {
 public:
  using io_done = std::function<void(const boost::system::error_code&, std::size_t)>;
  // Empty on success, else the reason, as "certificate verify failed (hostname mismatch)".
  using handshake_done = std::function<void(const std::string& failure)>;

  virtual ~tls_link() = default;
  virtual void handshake(handshake_done done) = 0;
  // The bytes stay the caller's until done runs.
  virtual void read_some(std::span<std::uint8_t> into, io_done done) = 0;
  virtual void write(std::span<const std::uint8_t> bytes, io_done done) = 0;
  // Cancels what is outstanding and closes: after a close_notify when the link is up and nothing
  // was being written (within a second, the peer's answer awaited), at once otherwise.
  virtual void close() = 0;
  // Closes at once with a reset, no close_notify.
  virtual void reset() = 0;
  virtual boost::asio::ip::tcp::socket& socket() = 0;
};

// What a read's error means on a TLS link: the peer closed without its close_notify (its
// close_notify reads as the end of the stream), or the link broke (a record that does not
// decrypt, an alert).
bool tls_peer_closed(const boost::system::error_code& error);
bool tls_link_broken(const boost::system::error_code& error);
// OpenSSL's reason for such an error, as "tlsv13 alert certificate required".
std::string tls_error_text(const boost::system::error_code& error);

// A client's link: it checks the server's certificate against server_name (a host name, or an
// IP address) and sends the name as SNI when it is not an address.
std::shared_ptr<tls_link> make_tls_client_link(std::shared_ptr<const tls_context> context,
                                               boost::asio::ip::tcp::socket socket,
                                               const std::string& server_name);
std::shared_ptr<tls_link> make_tls_server_link(std::shared_ptr<const tls_context> context,
                                               boost::asio::ip::tcp::socket socket);

}  // namespace rtusim::tools
