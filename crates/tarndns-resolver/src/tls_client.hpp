#pragma once
// The TLS client shared by DNS over TLS and DNS over HTTPS: one OpenSSL
// context per name server (trust store, TLS 1.2+, session resumption), a
// connect-and-handshake step that verifies the certificate against the
// server's TLS name and reports failures with their cause and the library's
// own words, and the connection it makes.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include "endpoint.hpp"
#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver::tls {

// A TLS connection over its TCP socket. OpenSSL reads and writes the socket
// itself (with read-ahead, so one read takes in every record that has
// come), and only the socket's readiness is waited for through Asio: no
// copy through a buffer pair and no composed operation per record. One read
// and one write may be outstanding at a time, as the pipelined channels
// use it, all on the connection's strand.
class Stream {
 public:
  using IoResult = std::tuple<asio::error_code, std::size_t>;

  Stream(asio::ip::tcp::socket socket, SSL* ssl) noexcept;  // takes `ssl`
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Some bytes, at least one. Errors: asio::error::eof on the server's
  // close_notify, asio::ssl::error::stream_truncated on a close without it,
  // the socket's error, or the TLS library's (in Asio's SSL category).
  asio::awaitable<IoResult> read_some(asio::mutable_buffer into);
  // All of `bytes`, or an error as read_some's.
  asio::awaitable<IoResult> write(asio::const_buffer bytes);
  // Closes the connection at once. OpenSSL forgets the session of a
  // connection that ends without a close_notify of ours; marking the
  // shutdown as done keeps it resumable for the next connection.
  void close_keeping_session() noexcept;

 private:
  asio::ip::tcp::socket socket_;
  SSL* ssl_;
};

class ClientContext {
 public:
  // `alpn`: the protocol the server must agree to ("h2"), or empty.
  static std::expected<std::shared_ptr<ClientContext>, ChannelError> make(std::string alpn);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  asio::ssl::context& ssl() noexcept { return ctx_; }
  const std::string& alpn() const noexcept { return alpn_; }

  // Session kept from the last connection, offered on the next handshake.
  void offer_session(SSL* ssl);
  void keep_session(SSL_SESSION* session);  // takes ownership

 private:
  explicit ClientContext(std::string alpn);
  asio::ssl::context ctx_;
  std::string alpn_;
  std::mutex mutex_;
  SSL_SESSION* session_ = nullptr;
};

// Connects to the name server and completes the TLS handshake, no later than
// `deadline` (nor kConnectTimeout from now). Errors: Kind::Other when the
// server cannot be reached, Kind::Timeout, Kind::Protocol for certificate,
// handshake and ALPN failures (causes TlsCertificate, TlsHandshake, Alpn).
asio::awaitable<std::expected<std::unique_ptr<Stream>, ChannelError>> connect(asio::any_io_executor ex,
                                                                              ClientContext& context,
                                                                              const NameServer& server,
                                                                              Clock::time_point deadline);

// "certificate verify failed: <OpenSSL's reason> (<short word>)".
std::string verify_failure_text(long verify_result);

}  // namespace tarndns::resolver::tls
