#pragma once
// The multi-threaded asynchronous runtime: N workers, each a thread that
// runs an io_context of its own. A task stays on the worker it was started
// on, with everything it makes there (sockets, timers, strands), so serving
// one query hands nothing between threads and takes no lock that another
// worker holds. The main thread does start-up, the wait and shutdown; every
// task runs on the workers. The first worker's context (`context()`) also
// runs the daemon's shared tasks: signals, the prober, the status socket,
// the listeners' accept loops.

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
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

  // The first worker's context.
  asio::io_context& context() noexcept { return *workers_.front().context; }
  unsigned worker_count() const noexcept { return static_cast<unsigned>(workers_.size()); }
  // Every worker's executor, the first worker's first.
  std::vector<asio::any_io_executor> worker_executors() const;

  // Stops the workers and waits for them; every task still queued ends with
  // its context. Idempotent.
  void shutdown();

  // Keeps `object` until after the contexts are gone (for state that an
  // aborted task may still reach while the runtime ends).
  void keep_alive(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

 private:
  // An io_context whose services can be shut down apart from its
  // destruction: a task queued on one worker may hold a socket or timer of
  // another, so every context is shut down before any is destroyed.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void shut_down() { shutdown(); }
  };
  struct Worker {
    std::unique_ptr<Context> context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };

  std::vector<std::shared_ptr<void>> kept_;  // destroyed after the contexts
  std::vector<Worker> workers_;
  bool stopped_ = false;
};

// The worker count used when none is given.
unsigned default_worker_count();

// Processors in the calling thread's affinity mask (the machine's count when
// the mask cannot be read).
unsigned usable_cpu_count();

}  // namespace tarndns::daemon
