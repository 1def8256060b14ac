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

AsyncRuntime::AsyncRuntime(unsigned workers) {
  if (workers == 0) workers = default_worker_count();
  try {
    context_ = std::make_unique<asio::io_context>(static_cast<int>(workers));
    work_.emplace(asio::make_work_guard(*context_));
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      threads_.emplace_back([ctx = context_.get()] {
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const core::FatalError& e) {
            // A broken invariant in a task ends the process as main would.
            std::fprintf(stderr, "tarndnsd: fatal: %s\n", e.what());
            std::_Exit(core::kFatalExitStatus);
          } catch (const std::exception&) {
            // A task let an exception escape; the runtime keeps serving.
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    core::fatal(std::string("cannot create the asynchronous runtime: ") + e.what());
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::shutdown() {
  if (!context_) return;
  work_.reset();
  context_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace tarndns::daemon
