#pragma once
// A single-value channel: one current value that any thread may replace,
// and waiters (coroutines on the runtime, or a plain thread) that resume
// when the value becomes the one they wait for. Used for the shutdown flag.
//
//   Watch<bool> shutdown(false);
//   co_await shutdown.wait_for(true);   // in a task; cancellable
//   shutdown.send(true);                // from the main thread
//
// Instantiated for bool; add an explicit instantiation in watch.cpp for
// another value type.

#include <memory>

#include <asio/awaitable.hpp>

namespace tarndns::core {

template <typename T>
class Watch {
 public:
  explicit Watch(T initial = T{});
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stores the value and wakes every waiter.
  void send(T value);
  T get() const;

  // Completes once the value equals `wanted` (at once when it already does).
  // A cancelled wait ends with asio::error::operation_aborted thrown.
  asio::awaitable<void> wait_for(T wanted) const;

  // Blocks the calling thread (never a runtime worker) until the value
  // equals `wanted`.
  void wait_blocking(T wanted) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

extern template class Watch<bool>;

}  // namespace tarndns::core
