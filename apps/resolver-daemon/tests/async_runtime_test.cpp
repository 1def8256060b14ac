// The runtime's default worker count: the processors of the affinity mask,
// unless TARNDNS_WORKERS names a count.

#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarndns/daemon/async_runtime.hpp"

namespace tarndns::daemon {
namespace {

// Lists the processor numbers in the calling thread's affinity mask; a failing sched_getaffinity
// gives an empty list, which the tests assert against.
std::vector<int> allowed_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof(mask), &mask) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &mask)) cpus.push_back(i);
  return cpus;
}

// Runs `body` on a thread pinned to `cpus` (threads it starts inherit that).
template <class F>
void on_cpus(const std::vector<int>& cpus, F body) {
  std::thread t([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int c : cpus) CPU_SET(c, &mask);
    // Pid 0 means the calling thread; a failed ASSERT here returns only from the lambda, so body
    // is skipped and join still runs.
    ASSERT_EQ(::sched_setaffinity(0, sizeof(mask), &mask), 0);
    body();
  });
  t.join();
}

class WorkerCountTest : public ::testing::Test {
 protected:
  // TARNDNS_WORKERS is saved and cleared before each test so that an outer setting cannot change
  // the expected counts; the destructor restores it or removes it again.
  WorkerCountTest() {
    if (const char* v = std::getenv("TARNDNS_WORKERS")) saved_ = v;
    ::unsetenv("TARNDNS_WORKERS");
  }
  ~WorkerCountTest() override {
    if (saved_)
      ::setenv("TARNDNS_WORKERS", saved_->c_str(), 1);
    else
      ::unsetenv("TARNDNS_WORKERS");
  }
  std::optional<std::string> saved_;
};

TEST_F(WorkerCountTest, OneWorkerPerProcessorOfTheAffinityMask) {
  const auto cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    // Masks of one and then two processors are tried; the second is skipped when the affinity mask
    // holds a single processor.
    if (cpus.size() < n) continue;
    const std::vector<int> pinned(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(n));
    on_cpus(pinned, [&] {
      EXPECT_EQ(usable_cpu_count(), n);
      EXPECT_EQ(default_worker_count(), n);
      AsyncRuntime runtime;
      EXPECT_EQ(runtime.worker_count(), n);
    });
  }
}

TEST_F(WorkerCountTest, EnvironmentCountWinsAndBadValuesAreIgnored) {
  const auto cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  on_cpus({cpus.front()}, [] {
    ::setenv("TARNDNS_WORKERS", "3", 1);
    EXPECT_EQ(default_worker_count(), 3u);
    // Each bad value must fall back to the pinned mask's count of one; "5000" is among them, so a
    // count that large is refused like the malformed ones.
    for (const char* bad : {"0", "-2", "3x", "", "5000"}) {
      ::setenv("TARNDNS_WORKERS", bad, 1);
      EXPECT_EQ(default_worker_count(), 1u) << "TARNDNS_WORKERS=" << bad;
    }
  });
}

}  // namespace
}  // namespace tarndns::daemon
