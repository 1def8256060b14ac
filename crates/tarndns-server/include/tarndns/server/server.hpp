#pragma once
// The DNS server layer: UDP receive loops and TCP accept loops on the
// runtime's executor, handing every decoded request to a `RequestHandler`.
// A request is served on the worker that received it.
//
// What the layer does itself, before and after the handler:
// - a message shorter than a DNS header is dropped with a WARN line (at most
//   one a second per transport, with the count held back as `suppressed`);
// - a query whose body cannot be decoded is answered FORMERR and never
//   reaches the handler;
// - every response is encoded and cut here, and nowhere else: on UDP to the
//   client's limit (512 without EDNS, else the request's payload size clamped
//   to 512..1232) by dropping trailing records and setting TC, and, when the
//   handler asks for it, first to the classic plain-DNS estimate;
// - one INFO line per response under the target "tarndns_server", with the
//   client address and port, the question name and type, and the rcode.
//
//   auto server = std::make_shared<server::Server>(io.get_executor(), handler);
//   server->set_workers(worker_executors);  // before registering
//   server->register_udp(std::move(udp_socket));
//   server->register_tcp(std::move(acceptor), std::chrono::seconds(10));
//   auto result = server->wait();   // main thread; or co_await server->finished()
//   server->stop();                 // also done by the destructor

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "tarndns/dns/message.hpp"

namespace tarndns::server {

// How a request reached the server.
enum class Via : std::uint8_t { Udp, Tcp };

// What the handler receives for one query.
struct Request {
  dns::Message message;  // decoded, letter case of the question kept
  Via via = Via::Udp;
  asio::ip::address client_address;
  std::uint16_t client_port = 0;
};

// What was sent: the header of the response as encoded (TC included), or,
// when nothing could be sent, a header whose rcode is SERVFAIL and whose other
// fields are all zero.
struct ResponseInfo {
  dns::Header header;
};

// How a response is cut before it is sent. Always to the client's size
// limit; `PlainDnsEstimate` first keeps, for a request without EDNS over
// either transport, only the answers within the classic 512-byte estimate
// (`dns::cut_to_plain_estimate`).
enum class Cut : std::uint8_t { ClientLimit, PlainDnsEstimate };

// Writes the encoded response of one request to its client: the
// transport's way out, implemented inside the layer (tests stand in for it).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Writes one encoded message; false when it could not be sent.
  virtual asio::awaitable<bool> write(std::span<const std::uint8_t> wire) = 0;
};

// The means of answering one request: exactly one `send`. A second send
// sends nothing and reports the SERVFAIL header.
class ResponseHandle {
 public:
  ResponseHandle(ResponseWriter& writer, const Request& request) noexcept
      : writer_(&writer), request_(&request) {}
  ResponseHandle(const ResponseHandle&) = delete;
  ResponseHandle& operator=(const ResponseHandle&) = delete;

  // Cuts the response as `cut` says, encodes, sends and logs it.
  asio::awaitable<ResponseInfo> send(dns::Message response, Cut cut = Cut::ClientLimit);
  bool sent() const noexcept { return used_; }

 private:
  ResponseWriter* writer_;
  const Request* request_;
  bool used_ = false;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Called once per decoded request, concurrently from many tasks. Answers
  // through `response` and returns what its send reported. If it returns
  // without sending, the client gets no answer.
  virtual asio::awaitable<ResponseInfo> handle_request(const Request& request, ResponseHandle& response) = 0;
};

// Why the server finished: its text is what "server error" shows.
struct ServerError {
  std::string message;
};

using ServerResult = std::expected<void, ServerError>;

class Server {
 public:
  // Tasks run on `executor` (the runtime's, run by several threads).
  Server(asio::any_io_executor executor, std::shared_ptr<RequestHandler> handler);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // At most `max_clients` TCP connections open at once, over every TCP
  // listener; a connection accepted beyond that is closed at once (with a
  // WARN line at most once a second), so the clients cannot take every
  // descriptor. Without a call there is no bound.
  void limit_tcp_clients(std::size_t max_clients) noexcept;

  // Each UDP socket registered after this call is read on every one of
  // `workers` (the runtime's, one thread each), and TCP connections are
  // served on them in turn. Where the socket shares its port (SO_REUSEPORT
  // set before its bind) each further worker reads a sibling socket bound
  // to the same address, so the kernel spreads the clients over them;
  // otherwise each reads a duplicate of its descriptor. A reader serves
  // what it took on its own worker. Without a call one reader runs on the
  // server's executor, which also serves every TCP connection.
  void set_workers(std::vector<asio::any_io_executor> workers);

  // Starts the receive loops on a bound socket; it serves at once.
  void register_udp(asio::ip::udp::socket socket);
  // Starts one accept loop on a listening acceptor; each connection is
  // closed after `idle_timeout` without a complete query.
  void register_tcp(asio::ip::tcp::acceptor acceptor, std::chrono::milliseconds idle_timeout);

  // Completes when every listener task has ended (an error when any of them
  // failed), or at once with an error when one ends abnormally. With no
  // listener registered it completes at once. Cancellable.
  asio::awaitable<ServerResult> finished();
  // The same, blocking the calling thread (never a runtime worker).
  ServerResult wait();

  // Ends every listener task and open TCP connection; idempotent. UDP
  // requests already being handled finish on their own.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarndns::server
