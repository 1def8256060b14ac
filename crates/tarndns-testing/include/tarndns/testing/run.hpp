#pragma once
// Driving coroutines from a test or benchmark: run one (or several at once)
// to the end on the caller's thread, or hand one to a small multi-threaded
// runtime and wait.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tarndns::testing {

// Runs `io` on this thread until `aw` has completed and returns its result
// (rethrowing what it threw); other work may stay pending. The completion is
// delivered as a handler of `io` itself, so the call returns as soon as the
// operation is done, also when it finishes without ever suspending.
template <typename T>
T run_until_done(asio::io_context& io, asio::awaitable<T> aw) {
  std::exception_ptr error;
  std::atomic<bool> done{false};  // another thread may run `io` too
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
      error = e;
      done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
    }
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Starts every one of `operations` before any can complete, then runs `io`
// on this thread until all are done; their results in the given order.
template <typename T>
std::vector<T> run_all_until_done(asio::io_context& io, std::vector<asio::awaitable<T>> operations) {
  std::vector<std::optional<T>> results(operations.size());
  std::vector<std::exception_ptr> errors(operations.size());
  std::atomic<std::size_t> left{operations.size()};
  for (std::size_t i = 0; i < operations.size(); ++i) {
    asio::co_spawn(io, std::move(operations[i]), [&, i](std::exception_ptr e, T value) {
      errors[i] = e;
      if (!e) results[i].emplace(std::move(value));
      left.fetch_sub(1, std::memory_order_acq_rel);
    });
  }
  while (left.load(std::memory_order_acquire) > 0) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  std::vector<T> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    out.push_back(std::move(*results[i]));
  }
  return out;
}

// An io_context run by `threads` threads until this goes away.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;

  explicit Runtime(int thread_count = 2) {
    for (int i = 0; i < thread_count; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() { stop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the threads and waits for them; what the runtime ran may then be
  // destroyed safely.
  void stop() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

  // Runs `task` on the runtime and blocks until it is done.
  template <class T>
  T wait(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

}  // namespace tarndns::testing
