#include "tarndns/core/watch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarndns::core {
namespace {

// One wake-up slot per waiting coroutine. A concurrent channel is a proper
// Asio operation: it may be signalled from any thread, resumes the waiter on
// its own executor and honours per-operation cancellation (so a wait can lose
// a race against a timer without hanging). The unused int sidesteps an
// ambiguous channel-traits specialisation of void(error_code) in Asio 1.22.
using Wakeup = asio::experimental::concurrent_channel<void(std::error_code, int)>;

}  // namespace

template <typename T>
struct Watch<T>::State {
  explicit State(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  std::condition_variable changed;
  T value;
  std::vector<std::shared_ptr<Wakeup>> waiters;

  void remove(const std::shared_ptr<Wakeup>& w) {
    std::lock_guard lock(mutex);
    std::erase(waiters, w);
  }
};

template <typename T>
Watch<T>::Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

template <typename T>
Watch<T>::~Watch() = default;

template <typename T>
void Watch<T>::send(T value) {
  std::vector<std::shared_ptr<Wakeup>> to_wake;
  {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    to_wake = state_->waiters;
  }
  state_->changed.notify_all();
  // Woken outside the lock; each waiter re-reads the value under it. A full
  // slot already holds a wake-up, so a failed try_send loses nothing.
  for (const auto& w : to_wake) (void)w->try_send(std::error_code{}, 0);
}

template <typename T>
T Watch<T>::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

template <typename T>
asio::awaitable<void> Watch<T>::wait_for(T wanted) const {
  // Keep the state alive for as long as this wait runs.
  std::shared_ptr<State> state = state_;
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state->mutex);
    if (state->value == wanted) co_return;
    state->waiters.push_back(wakeup);
  }
  for (;;) {
    std::error_code failure;
    try {
      co_await wakeup->async_receive(asio::use_awaitable);
    } catch (const std::system_error& e) {
      failure = e.code();
    }
    if (failure) {
      state->remove(wakeup);
      throw std::system_error(failure);
    }
    std::lock_guard lock(state->mutex);
    if (state->value == wanted) {
      std::erase(state->waiters, wakeup);
      co_return;
    }
  }
}

template <typename T>
void Watch<T>::wait_blocking(T wanted) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->value == wanted; });
}

template class Watch<bool>;

}  // namespace tarndns::core
