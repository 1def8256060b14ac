#pragma once
// At most one log line of a kind per interval, so that what an attacker can
// make the daemon write stays far below what they send. The lines held back
// are counted and reported by the next line that is written.
//
//   core::LogRateLimit limit;  // one per kind of line, shared by its writers
//   if (auto suppressed = limit.admit())
//     log::emit(Level::Warn, target, "...", {log::display("suppressed", std::to_string(*suppressed))});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace tarndns::core {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogRateLimit(Clock::duration interval = std::chrono::seconds(1)) noexcept : interval_(interval) {}
  LogRateLimit(const LogRateLimit&) = delete;
  LogRateLimit& operator=(const LogRateLimit&) = delete;

  // When a line may be written at `now`: how many were held back since the
  // last one written (0 for the first). Otherwise nullopt, and this one is
  // counted. Safe from any number of threads.
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) noexcept;

 private:
  Clock::duration interval_;
  std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace tarndns::core
