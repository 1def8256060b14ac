#pragma once
// How an encrypted transport's exchange crosses from the caller's executor
// to the strand that owns the connection and back. Asio's cancellation slots
// are not thread-safe, so a caller's cancellation (the resolver racing two
// servers) must not reach into the strand's coroutines directly: the result
// travels through a thread-safe channel, and a caller that gives up only
// sets a flag and posts a wake-up to the strand.

#include <atomic>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarndns/resolver/transport.hpp"

namespace tarndns::resolver::tls {

class Handoff {
 public:
  using Result = std::expected<Wire, TransportError>;

  explicit Handoff(asio::any_io_executor caller) : channel_(caller, 1) {}

  // Strand side: the exchange's outcome (called exactly once).
  void deliver(Result result) { channel_.try_send(asio::error_code{}, std::move(result)); }
  // Strand side: true once the caller no longer waits.
  bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }
  // Strand side: the timer the waiting exchange sleeps on, or nullptr.
  void set_wake(asio::steady_timer* timer) noexcept { wake_ = timer; }

  // Caller side: waits for the outcome. A cancelled caller gets a Timeout
  // and the strand learns that nobody waits any more.
  static asio::awaitable<Result> wait(std::shared_ptr<Handoff> self, asio::strand<asio::any_io_executor> strand) {
    auto [ec, result] = co_await self->channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(result);
    self->abandoned_.store(true, std::memory_order_release);
    asio::post(strand, [self] {
      if (self->wake_ != nullptr) self->wake_->cancel();
    });
    co_return std::unexpected(TransportError{TransportError::Kind::Timeout, "exchange abandoned by its caller"});
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, Result)> channel_;
  std::atomic<bool> abandoned_{false};
  asio::steady_timer* wake_ = nullptr;  // touched on the strand only
};

// Keeps the strand side's wake-up timer registered while it waits.
class WakeRegistration {
 public:
  WakeRegistration(Handoff& handoff, asio::steady_timer& timer) : handoff_(handoff) { handoff_.set_wake(&timer); }
  ~WakeRegistration() { handoff_.set_wake(nullptr); }
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;

 private:
  Handoff& handoff_;
};

}  // namespace tarndns::resolver::tls
