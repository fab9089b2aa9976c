#include "tools/common/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <utility>

#include "tools/common/input_file.h"
// After the standard and OpenSSL headers: Asio reads their configuration.
#include <boost/asio/ssl.hpp>

namespace rtusim::tools {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

class tls_context {
 public:
  tls_context(ssl::context::method method, bool client) : ssl_(method), client_(client) {}
  // A stream is made on a context it may change (its session cache); the files and the checks
  // are set before any stream is made, and OpenSSL locks what a stream changes.
  ssl::context& ssl_context() const { return ssl_; }
  bool client() const { return client_; }

 private:
  mutable ssl::context ssl_;
  const bool client_;
};

namespace {

// How long a closing link waits for the peer's close_notify.
constexpr auto close_wait = std::chrono::seconds(1);

// OpenSSL's own reason, without the "(SSL routines)" Asio puts after it.
std::string reason_of(const boost::system::error_code& error) {
  if (error.category() == boost::asio::error::get_ssl_category()) {
    if (const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(error.value())))
      return reason;
  }
  if (error == boost::asio::error::eof || error == ssl::error::stream_truncated) {
    return "the peer closed the link";
  }
  return error.message();
}

// Why a file did not load: it cannot be read at all, or OpenSSL's reason.
std::string file_error(const char* what, const std::string& path,
                       const boost::system::error_code& error) {
  const std::string at = std::string(what) + " " + path + ": ";
  if (const input_text file = read_input_file(path, data_file_limit); !file.error.empty()) {
    return at + file.error;
  }
  if (error.category() == boost::asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(error.value())) == EVP_R_BAD_DECRYPT) {
    return at + reason_of(error) + " (its passphrase is wrong or missing)";
  }
  return at + reason_of(error);
}

// The parts both sides share: no protocol older than TLS 1.2, the buffers of an idle link given
// back (a fleet holds many), the key's passphrase, the own certificate and key.
std::string set_up(tls_context& context, const tls_files& files) {
  SSL_CTX* native = context.ssl_context().native_handle();
  ::SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ::SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code error;
  // Always a callback: without one OpenSSL would ask for the passphrase on the terminal.
  context.ssl_context().set_password_callback(
      [passphrase = files.key_passphrase](std::size_t, ssl::context::password_purpose) {
        return passphrase;
      });
  if (files.cert.empty() != files.key.empty()) {
    return "a certificate and its key go together: give both";
  }
  if (files.cert.empty()) return "";
  context.ssl_context().use_certificate_chain_file(files.cert, error);
  if (error) return file_error("the certificate", files.cert, error);
  context.ssl_context().use_private_key_file(files.key, ssl::context::pem, error);
  // OpenSSL checks that the key belongs to the certificate.
  if (error) return file_error("the key", files.key, error);
  return "";
}

class openssl_link final : public tls_link, public std::enable_shared_from_this<openssl_link> {
 public:
  openssl_link(std::shared_ptr<const tls_context> context, tcp::socket socket)
      : context_(std::move(context)),
        stream_(std::move(socket), context_->ssl_context()),
        timer_(stream_.get_executor()) {}

  // Before the handshake: the name the server's certificate must carry, and the SNI.
  void expect_server(const std::string& name) {
    SSL* native = stream_.native_handle();
    X509_VERIFY_PARAM* checks = ::SSL_get0_param(native);
    boost::system::error_code not_address;
    boost::asio::ip::make_address(name, not_address);
    if (!not_address) {
      // An address is checked against the certificate's IP entries, and is never sent as SNI.
      ::X509_VERIFY_PARAM_set1_ip_asc(checks, name.c_str());
      return;
    }
    ::X509_VERIFY_PARAM_set_hostflags(checks, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ::X509_VERIFY_PARAM_set1_host(checks, name.c_str(), name.size());
    ::SSL_set_tlsext_host_name(native, name.c_str());
  }

  void handshake(handshake_done done) override {
    const auto side = context_->client() ? ssl::stream_base::client : ssl::stream_base::server;
    stream_.async_handshake(side, [self = shared_from_this(),
                                   done = std::move(done)](const boost::system::error_code& error) {
      if (!error) {
        self->up_ = true;
        done("");
        return;
      }
      std::string failure = reason_of(error);
      const long verified = ::SSL_get_verify_result(self->stream_.native_handle());
      if (verified != X509_V_OK) {
        failure += " (";
        failure += ::X509_verify_cert_error_string(verified);
        failure += ")";
      }
      done(failure);
    });
  }

  void read_some(std::span<std::uint8_t> into, io_done done) override {
    stream_.async_read_some(
        boost::asio::buffer(into.data(), into.size()),
        [self = shared_from_this(), done = std::move(done)](const boost::system::error_code& e,
                                                            std::size_t count) { done(e, count); });
  }

  void write(std::span<const std::uint8_t> bytes, io_done done) override {
    writing_ = true;
    boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                             [self = shared_from_this(), done = std::move(done)](
                                 const boost::system::error_code& e, std::size_t count) {
                               self->writing_ = false;
                               done(e, count);
                             });
  }

  void close() override {
    boost::system::error_code ignored;
    tcp::socket& socket = stream_.next_layer();
    socket.cancel(ignored);
    // A write cut short left part of a record on the wire: what follows it would be garbage.
    if (!up_ || writing_) {
      socket.close(ignored);
      return;
    }
    up_ = false;
    timer_.expires_after(close_wait);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      boost::system::error_code ignored_too;
      if (!e) self->stream_.next_layer().close(ignored_too);
    });
    stream_.async_shutdown([self = shared_from_this()](const boost::system::error_code&) {
      boost::system::error_code ignored_too;
      self->timer_.cancel();
      self->stream_.next_layer().close(ignored_too);
    });
  }

  void reset() override {
    boost::system::error_code ignored;
    tcp::socket& socket = stream_.next_layer();
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  tcp::socket& socket() override { return stream_.next_layer(); }

 private:
  const std::shared_ptr<const tls_context> context_;
  ssl::stream<tcp::socket> stream_;
  boost::asio::steady_timer timer_;  // the bound of the wait for the peer's close_notify
  bool up_ = false;                  // the handshake succeeded, no close_notify sent yet
  bool writing_ = false;
};

}  // namespace

bool tls_peer_closed(const boost::system::error_code& error) {
  return error == ssl::error::stream_truncated;
}

std::string tls_error_text(const boost::system::error_code& error) {
  return reason_of(error);
}

bool tls_link_broken(const boost::system::error_code& error) {
  return error.category() == boost::asio::error::get_ssl_category();
}

std::shared_ptr<const tls_context> make_tls_client_context(const tls_files& files,
                                                           std::string& why) {
  auto context = std::make_shared<tls_context>(ssl::context::tls_client, true);
  boost::system::error_code error;
  if (files.ca.empty()) {
    context->ssl_context().set_default_verify_paths(error);
    if (error) why = "the system's certificate store: " + reason_of(error);
  } else {
    context->ssl_context().load_verify_file(files.ca, error);
    if (error) why = file_error("the CA file", files.ca, error);
  }
  if (why.empty()) why = set_up(*context, files);
  if (!why.empty()) return nullptr;
  context->ssl_context().set_verify_mode(ssl::verify_peer);
  return context;
}

std::shared_ptr<const tls_context> make_tls_server_context(const tls_files& files,
                                                           std::string& why) {
  auto context = std::make_shared<tls_context>(ssl::context::tls_server, false);
  if (files.cert.empty()) {
    why = "a server needs its certificate and key";
    return nullptr;
  }
  why = set_up(*context, files);
  if (!why.empty()) return nullptr;
  if (!files.ca.empty()) {
    boost::system::error_code error;
    context->ssl_context().load_verify_file(files.ca, error);
    if (error) {
      why = file_error("the client CA file", files.ca, error);
      return nullptr;
    }
    // The clients are told which CAs are taken, and one without a certificate is refused.
    ::SSL_CTX_set_client_CA_list(context->ssl_context().native_handle(),
                                 ::SSL_load_client_CA_file(files.ca.c_str()));
    context->ssl_context().set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return context;
}

std::shared_ptr<tls_link> make_tls_client_link(std::shared_ptr<const tls_context> context,
                                               tcp::socket socket, const std::string& server_name) {
  auto link = std::make_shared<openssl_link>(std::move(context), std::move(socket));
  link->expect_server(server_name);
  return link;
}

std::shared_ptr<tls_link> make_tls_server_link(std::shared_ptr<const tls_context> context,
                                               tcp::socket socket) {
  return std::make_shared<openssl_link>(std::move(context), std::move(socket));
}

}  // namespace rtusim::tools
