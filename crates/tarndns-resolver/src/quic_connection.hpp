#pragma once
// One DNS-over-QUIC client connection (RFC 9250) on ngtcp2 and GnuTLS,
// without I/O of its own: datagrams read from the socket go in through
// `receive`, datagrams to send come out of `flush`, and the owner calls
// `on_expiry` when `expiry` passes. Each query travels on its own
// bidirectional stream with the 2-byte length prefix.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include "tarndns/resolver/channel.hpp"

struct ngtcp2_conn;
struct gnutls_session_int;
struct gnutls_certificate_credentials_st;

namespace tarndns::resolver::quic {

// Trusted roots for QUIC: the CA file OpenSSL uses (SSL_CERT_FILE when set,
// else the system bundle).
class Trust {
 public:
  static std::expected<std::shared_ptr<Trust>, ChannelError> load();
  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;
  gnutls_certificate_credentials_st* credentials() const noexcept { return cred_; }

 private:
  Trust() = default;
  gnutls_certificate_credentials_st* cred_ = nullptr;
};

// "certificate verify failed: <GnuTLS's reason> (<short word>)" for a
// GnuTLS verification status.
std::string verify_status_text(unsigned status);

using Timestamp = std::uint64_t;  // nanoseconds of the steady clock
Timestamp now_ts();

class Connection {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    // The answer (or failure) of the query submitted with `token`.
    virtual void on_answer(std::uint64_t token, std::expected<Wire, ChannelError> answer) = 0;
  };

  static std::expected<std::unique_ptr<Connection>, ChannelError> make(
      const NameServer& server, std::shared_ptr<Trust> trust, const sockaddr* local, socklen_t local_len,
      const sockaddr* remote, socklen_t remote_len, Events& events);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues `query` (message id already 0) for a stream of its own.
  void submit(std::uint64_t token, Wire query);
  // The caller gave up on `token`: its stream is reset.
  void abandon(std::uint64_t token);

  // Each returns false once the connection is over; `error()` says why.
  bool receive(std::span<const std::uint8_t> datagram, Timestamp now);
  bool on_expiry(Timestamp now);
  bool flush(std::vector<Wire>& out, Timestamp now);
  // Writes a CONNECTION_CLOSE (no error) into `out` and ends the connection.
  void close(std::vector<Wire>& out, Timestamp now);
  // Ends the connection for a reason found outside it (the socket failed).
  void abort(ChannelError error) { fail(std::move(error)); }

  Timestamp expiry() const;
  bool handshake_done() const noexcept { return handshake_done_; }
  bool over() const noexcept { return over_; }
  // The connection broke after queries went out (sending them again may help).
  bool broke_after_handshake() const noexcept { return over_ && handshake_done_; }
  const ChannelError& error() const noexcept { return error_; }
  std::size_t active() const noexcept { return streams_.size() + queued_.size(); }

 private:
  struct Stream {
    std::uint64_t token = 0;
    Wire out;  // length prefix + query; kept until the stream closes
    std::size_t sent = 0;
    Wire in;
    bool answered = false;
  };
  struct Callbacks;
  friend struct Callbacks;

  Connection(const NameServer& server, std::shared_ptr<Trust> trust, Events& events);
  void open_queued();
  void fail(ChannelError error);
  void handshake_failure(int liberr);
  void finish_stream(std::int64_t id, Stream& stream);

  NameServer server_;
  std::string endpoint_;
  std::shared_ptr<Trust> trust_;
  Events& events_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_int* tls_ = nullptr;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  std::unordered_map<std::int64_t, Stream> streams_;
  std::vector<std::pair<std::uint64_t, Wire>> queued_;
  bool handshake_done_ = false;
  bool over_ = false;
  ChannelError error_{ChannelError::Kind::Other, ""};
};

}  // namespace tarndns::resolver::quic
