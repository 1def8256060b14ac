#pragma once
// The multi-threaded asynchronous runtime: one io_context run by N worker
// threads. The main thread does start-up, the wait and shutdown; every task
// runs on the workers.

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tarndns::daemon {

class AsyncRuntime {
 public:
  // `workers` 0: one per processor this process may run on (its affinity
  // mask), or TARNDNS_WORKERS when set to a positive number.
  explicit AsyncRuntime(unsigned workers = 0);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& context() noexcept { return *context_; }
  unsigned worker_count() const noexcept { return static_cast<unsigned>(threads_.size()); }

  // Stops the workers and waits for them; every task still queued ends with
  // the context. Idempotent.
  void shutdown();

  // Keeps `object` until after the context is gone (for state that an
  // aborted task may still reach while the runtime ends).
  void keep_alive(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

 private:
  std::vector<std::shared_ptr<void>> kept_;  // destroyed after context_
  std::unique_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The worker count used when none is given.
unsigned default_worker_count();

// Processors in the calling thread's affinity mask (the machine's count when
// the mask cannot be read).
unsigned usable_cpu_count();

}  // namespace tarndns::daemon
