#pragma once
// What the connections of the pipelined stream channels (TCP and DoT,
// DoH) do alike: a state, the exchanges in flight by their key on the
// connection, the writer that sends everything ready in one write and lets
// the connection go after a quiet spell (kIdleTimeout, the same as QUIC's),
// and the end that fails every exchange still on it. All of it runs on the
// channel's strand.
//
// `Conn` derives from PipelinedConnection<Conn, Key, Pending> and supplies:
//   std::optional<ChannelError> fill(std::vector<std::uint8_t>& out):
//     appends the bytes ready to go; an error ends the connection;
//   bool drained(): true when an idle connection should end at once;
//   void drop_unsent(std::vector<Pending*>& out): hands over exchanges not
//     yet sent (they failed before reaching the server) and forgets them;
//   void close_socket().

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "strand_exchange.hpp"
#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver {

template <class Conn, class Key, class Pending>
class PipelinedConnection {
 public:
  enum class State { Connecting, Ready, Dead };

  PipelinedConnection(asio::any_io_executor ex, std::string endpoint)
      : endpoint(std::move(endpoint)), writer_wake_(std::move(ex)) {}

  State state = State::Connecting;
  std::unordered_map<Key, Pending*> inflight;
  const std::string endpoint;
  std::optional<ChannelError> ended_by;  // once Dead: what ended it

  bool ready() const noexcept { return state == State::Ready; }

  // Something to write, or an answer that may have ended the busy spell.
  void wake_writer() { writer_wake_.cancel(); }

  // An exchange came off: with none left the idle count starts.
  void exchange_done() {
    if (inflight.empty()) writer_wake_.cancel();
  }

  // Ends the connection: every exchange on it gets `error`, those sent
  // with `retryable` (the connection broke after their queries went out),
  // those never sent without.
  void fail_all(const ChannelError& error, bool retryable) {
    Conn& self = static_cast<Conn&>(*this);
    state = State::Dead;
    if (!ended_by) ended_by = error;
    auto sent = std::move(inflight);
    inflight.clear();
    std::vector<Pending*> unsent;
    self.drop_unsent(unsent);
    for (auto& [key, pending] : sent) pending->finish(std::unexpected(error), retryable);
    for (Pending* pending : unsent) pending->finish(std::unexpected(error), false);
    self.close_socket();
    writer_wake_.cancel();
  }

  // The writer, from the moment the connection is ready until it ends.
  // `write(bytes)` is an awaitable returning (error_code, size).
  template <class Write>
  asio::awaitable<void> run_writer(Write write) {
    constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    Conn& self = static_cast<Conn&>(*this);
    std::vector<std::uint8_t> batch;  // kept: a steady stream writes without allocating
    while (ready()) {
      batch.clear();
      if (auto error = self.fill(batch)) {
        fail_all(*error, false);
        co_return;
      }
      if (!batch.empty()) {
        auto [ec, n] = co_await write(batch);
        if (!ready()) co_return;
        if (ec) {
          fail_all({ChannelError::Kind::Other, fmt::format("write to {} failed: {}", endpoint, ec.message())},
                   true);
          co_return;
        }
        continue;
      }
      const bool idle = inflight.empty();
      if (idle && self.drained()) {
        fail_all({ChannelError::Kind::Other, "connection drained"}, true);
        co_return;
      }
      writer_wake_.expires_after(idle ? std::chrono::steady_clock::duration(kIdleTimeout)
                                      : std::chrono::steady_clock::duration::max() / 2);
      auto [ec] = co_await writer_wake_.async_wait(use_tuple);
      if (!ec && idle && inflight.empty() && ready()) {
        // Quiet for a while: let the connection go; the next query opens a new one.
        fail_all({ChannelError::Kind::Other, "connection closed while idle"}, true);
        co_return;
      }
    }
  }

 private:
  asio::steady_timer writer_wake_;
};

}  // namespace tarndns::resolver
