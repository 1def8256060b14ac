// DNS over UDP: a fresh socket per query, so every query leaves from its own
// ephemeral port chosen by the operating system, and a wait that ignores
// everything but the answer to this very query from this very server.

#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "query_wire.hpp"
#include "tarndns/resolver/transport.hpp"

namespace tarndns::resolver {
namespace {

using asio::ip::udp;
using Result = std::expected<Wire, TransportError>;

TransportError other(std::string text) { return {TransportError::Kind::Other, std::move(text)}; }

asio::awaitable<Result> udp_exchange(udp::endpoint server, Wire query, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  asio::error_code ec;
  sock.open(server.protocol(), ec);
  // Connecting binds the socket to a fresh ephemeral port of the kernel's
  // choosing; a connected socket only hears its server, and hears ICMP errors.
  if (!ec) sock.connect(server, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) co_return std::unexpected(other("udp socket: " + ec.message()));

  // A datagram send does not wait for anyone: done in place, it saves a
  // trip through the scheduler.
  sock.send(asio::buffer(query), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    auto [send_ec, sent] = co_await sock.async_send(asio::buffer(query), asio::experimental::as_tuple(asio::use_awaitable));
    (void)sent;
    ec = send_ec;
  }
  if (ec) co_return std::unexpected(other("udp send: " + ec.message()));

  asio::steady_timer timer(ex, deadline);
  for (;;) {
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            sock.async_wait(udp::socket::wait_read, asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 1) co_return std::unexpected(TransportError{TransportError::Kind::Timeout, "request timed out"});
    if (wait_ec) co_return std::unexpected(other("udp receive: " + wait_ec.message()));

    // Read every datagram waiting, each into a buffer of its own size (no
    // 64 KiB buffer per query).
    for (;;) {
      std::size_t size = sock.available(ec);
      if (ec) co_return std::unexpected(other("udp receive: " + ec.message()));
      Wire datagram(std::max<std::size_t>(size, 1));
      udp::endpoint from;
      std::size_t n = sock.receive_from(asio::buffer(datagram), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::connection_refused)
        co_return std::unexpected(other("connection refused by name server"));
      if (ec) co_return std::unexpected(other("udp receive: " + ec.message()));
      datagram.resize(n);
      // Anything that is not the answer to this query is ignored; the real
      // answer may still come before the deadline.
      if (from == server && answer_matches(query, datagram)) co_return datagram;
    }
  }
}

class UdpTransport final : public Transport {
 public:
  UdpTransport(asio::any_io_executor ex, const NameServer& server)
      : ex_(std::move(ex)), server_(server.address, server.port) {}

  asio::awaitable<Result> exchange(Wire query, Clock::time_point deadline) override {
    // Each exchange runs on its own strand, so the receive/timer race is
    // never completed on two threads at once.
    co_return co_await asio::co_spawn(asio::make_strand(ex_), udp_exchange(server_, std::move(query), deadline),
                                      asio::use_awaitable);
  }

  void close() override {}  // nothing outlives an exchange

 private:
  asio::any_io_executor ex_;
  udp::endpoint server_;
};

}  // namespace

std::shared_ptr<Transport> make_udp_transport(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<UdpTransport>(std::move(ex), server);
}

}  // namespace tarndns::resolver
