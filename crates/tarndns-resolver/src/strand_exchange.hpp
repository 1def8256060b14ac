#pragma once
// The part of an exchange that DNS over TLS, HTTPS and QUIC do alike. The
// exchange crosses to the strand that owns the connection through a
// tls::Handoff (see there why), runs there with exceptions caught at this
// edge, and sleeps on a timer that both its answer and its caller's giving
// up can wake. A query lost with a connection that broke under it goes out
// once more within the same deadline. The transport supplies how a query is
// put on its connection and taken off again, and how it shuts down.

#include <cstdint>
#include <expected>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tls_client.hpp"
#include "tls_handoff.hpp"

namespace tarndns::resolver::tls {

// One exchange waiting for its answer. It lives in the exchange's frame; the
// connection reaches it through a pointer while the query is out.
struct Waiting {
  using Result = std::expected<Wire, TransportError>;

  explicit Waiting(asio::any_io_executor ex) : wake(ex) {}
  asio::steady_timer wake;
  bool done = false;
  bool retryable = false;  // the connection broke after the query went out
  Result result = std::unexpected(TransportError{TransportError::Kind::Timeout, ""});

  void finish(Result r, bool may_retry = false) {
    if (done) return;
    done = true;
    retryable = may_retry;
    result = std::move(r);
    wake.cancel();
  }
};

// Base of an encrypted transport `Derived`, which supplies (all run on the
// strand, and reachable from here through friendship):
//   using Pending = Waiting, or a type derived from it;
//   static constexpr bool kIdZeroOnWire: message id 0 on the wire instead of
//     the caller's (which is put back in the answer either way);
//   current_connection() -> std::expected<std::shared_ptr<C>, TransportError>:
//     the connection to use, opened on demand;
//   submit(C&, Pending&, const Wire& query): puts the query on it;
//   forget(C&, Pending&, Clock::time_point deadline): takes the query off it
//     once the wait is over, answered or not;
//   shut(): ends the connection for close().
template <class Derived>
class StrandExchange : public Transport, public std::enable_shared_from_this<Derived> {
 public:
  using Result = std::expected<Wire, TransportError>;

  asio::awaitable<Result> exchange(Wire query, Clock::time_point deadline) override {
    if (query.size() < 12 || query.size() > 65535)
      co_return std::unexpected(TransportError{TransportError::Kind::Other, "query does not fit a DNS message"});
    // The exchange itself runs on the strand that owns the connection.
    auto handoff = std::make_shared<Handoff>(co_await asio::this_coro::executor);
    asio::co_spawn(strand_, run(this->shared_from_this(), std::move(query), deadline, handoff), asio::detached);
    Result result = co_await Handoff::wait(handoff, strand_);
    co_return result;
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      StrandExchange& base = *self;
      base.closed_ = true;
      self->shut();
    });
  }

 protected:
  StrandExchange(asio::any_io_executor ex, NameServer server)
      : strand_(asio::make_strand(ex)), server_(std::move(server)) {}

  asio::strand<asio::any_io_executor> strand_;
  NameServer server_;
  bool closed_ = false;

 private:
  // Runs on the strand.
  static asio::awaitable<void> run(std::shared_ptr<Derived> self, Wire query, Clock::time_point deadline,
                                   std::shared_ptr<Handoff> handoff) {
    StrandExchange& base = *self;
    Result result = std::unexpected(TransportError{TransportError::Kind::Other, "exchange failed"});
    try {
      result = co_await base.attempt(std::move(query), deadline, *handoff);
    } catch (const std::exception& e) {
      result = std::unexpected(TransportError{TransportError::Kind::Other, e.what()});
    }
    handoff->deliver(std::move(result));
  }

  asio::awaitable<Result> attempt(Wire query, Clock::time_point deadline, Handoff& handoff) {
    using Kind = TransportError::Kind;
    Derived& transport = static_cast<Derived&>(*this);
    const std::uint8_t id_hi = query[0], id_lo = query[1];
    if constexpr (Derived::kIdZeroOnWire) query[0] = query[1] = 0;
    typename Derived::Pending pending(strand_);
    const WakeRegistration registration(handoff, pending.wake);
    for (int attempt = 0;; ++attempt) {
      if (closed_) co_return std::unexpected(TransportError{Kind::Other, "transport closed"});
      if (handoff.abandoned()) co_return std::unexpected(TransportError{Kind::Timeout, "exchange abandoned"});
      auto conn = transport.current_connection();
      if (!conn) co_return std::unexpected(std::move(conn.error()));
      transport.submit(**conn, pending, query);
      pending.wake.expires_at(deadline);
      if (!pending.done && !handoff.abandoned())
        co_await pending.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      transport.forget(**conn, pending, deadline);
      if (!pending.done)
        co_return std::unexpected(
            TransportError{Kind::Timeout, fmt::format("no answer from {} in time", endpoint_text(server_))});
      if (pending.result) {
        (*pending.result)[0] = id_hi;
        (*pending.result)[1] = id_lo;
        co_return std::move(pending.result);
      }
      // A connection that broke under a query is opened again once.
      if (!pending.retryable || attempt > 0 || Clock::now() >= deadline) co_return std::move(pending.result);
      pending.done = false;
      pending.retryable = false;
    }
  }
};

}  // namespace tarndns::resolver::tls
