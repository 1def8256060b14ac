#include "tarndns/daemon/async_runtime.hpp"

#include <sched.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "tarndns/core/fatal.hpp"

namespace tarndns::daemon {

unsigned default_worker_count() {
  if (const char* env = std::getenv("TARNDNS_WORKERS")) {
    unsigned n = 0;
    const std::string_view text(env);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > 0 && n <= 1024) return n;
  }
  return usable_cpu_count();
}

unsigned usable_cpu_count() {
  // The processors this process may run on (taskset, a cpuset, a container),
  // not the machine's: more workers than those only contend for them.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int n = CPU_COUNT(&mask);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

namespace {

void run_worker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const core::FatalError& e) {
      // A broken invariant in a task ends the process as main would.
      std::fprintf(stderr, "tarndnsd: fatal: %s\n", e.what());
      std::_Exit(core::kFatalExitStatus);
    } catch (const std::exception&) {
      // A task let an exception escape; the runtime keeps serving.
    }
  }
}

}  // namespace

AsyncRuntime::AsyncRuntime(unsigned workers) {
  if (workers == 0) workers = default_worker_count();
  try {
    workers_.resize(workers);
    // Each context is run by its own thread only: the hint lets Asio skip
    // waking other threads for work posted from inside it.
    for (auto& w : workers_) {
      w.context = std::make_unique<Context>(1);
      w.work.emplace(asio::make_work_guard(*w.context));
    }
    for (auto& w : workers_) w.thread = std::thread(run_worker, std::ref(*w.context));
  } catch (const std::system_error& e) {
    core::fatal(std::string("cannot create the asynchronous runtime: ") + e.what());
  }
}

AsyncRuntime::~AsyncRuntime() {
  shutdown();
  for (auto& w : workers_) w.context->shut_down();
  workers_.clear();
}

std::vector<asio::any_io_executor> AsyncRuntime::worker_executors() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(workers_.size());
  for (const auto& w : workers_) out.emplace_back(w.context->get_executor());
  return out;
}

void AsyncRuntime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) {
    w.work.reset();
    w.context->stop();
  }
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.join();
}

}  // namespace tarndns::daemon
