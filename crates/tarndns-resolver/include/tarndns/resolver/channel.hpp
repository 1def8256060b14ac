#pragma once
// A channel: one way of reaching one name server over one protocol. The
// resolver hands a channel a complete query in wire form and gets back the
// raw answer; matching the answer to the query (id, question) is the
// channel's job for the connection-oriented ones and the resolver's check
// for all.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace tarndns::resolver {

enum class Protocol : std::uint8_t { Udp, Tcp, Tls, Https, Quic };

struct NameServer {
  asio::ip::address address;
  std::uint16_t port = 53;
  Protocol protocol = Protocol::Udp;
  // Server name for SNI and certificate checks (TLS, HTTPS, QUIC).
  std::string tls_name;
  // Negative answers with an SOA from this server are final.
  bool trust_negative = true;
};

// What a failure came from, as far as the channel knows, beside its text
// (which may hold a library's words, passed on as they came).
enum class FailureCause : std::uint8_t {
  Unknown,            // nothing more than the text tells
  Timeout,            // the deadline passed
  ConnectionRefused,  // the server refused the connection (or the datagram)
  ConnectionClosed,   // the server closed or reset the connection
  TlsCertificate,     // the server's certificate did not verify, or there is no name to check it against
  TlsHandshake,       // the TLS handshake failed otherwise
  Alpn,               // the server did not agree to the application protocol
  HttpStatus,         // an HTTP status other than 200
  MalformedAnswer,    // an answer or a frame that cannot be a DNS message
  Dnssec,             // the answer failed DNSSEC validation
  StreamReset,        // the server reset or closed a stream before a complete answer
  TransportProtocol,  // the server broke the HTTP/2 or QUIC protocol
  BadQuery,           // the query could not be formed (a name that is no DNS name)
  Overloaded,         // too many lookups were already waiting on the servers
};

struct ChannelError {
  enum class Kind : std::uint8_t {
    Timeout,   // no answer before the deadline
    Protocol,  // the server or the channel misbehaved; `text` names the problem
    Other,     // unreachable, refused connection, local failure
  };
  Kind kind;
  std::string text;
  FailureCause cause = FailureCause::Unknown;
};

using Clock = std::chrono::steady_clock;
using Wire = std::vector<std::uint8_t>;

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends `query` and returns the server's answer, or an error no later
  // than `deadline`. Safe to call concurrently; connection-oriented
  // channels multiplex concurrent calls over one connection.
  virtual asio::awaitable<std::expected<Wire, ChannelError>> exchange(Wire query,
                                                                      Clock::time_point deadline) = 0;
  // Closes connections and stops background work; pending exchanges fail.
  virtual void close() = 0;
};

// Makers, one per protocol. An encrypted maker returns nullptr while its
// protocol is not built; the resolver then reports "protocol not available".
std::shared_ptr<Channel> make_udp_channel(asio::any_io_executor ex, const NameServer& server);
std::shared_ptr<Channel> make_tcp_channel(asio::any_io_executor ex, const NameServer& server);
std::shared_ptr<Channel> make_tls_channel(asio::any_io_executor ex, const NameServer& server);
std::shared_ptr<Channel> make_https_channel(asio::any_io_executor ex, const NameServer& server);
std::shared_ptr<Channel> make_quic_channel(asio::any_io_executor ex, const NameServer& server);

}  // namespace tarndns::resolver
