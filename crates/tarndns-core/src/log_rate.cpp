#include "tarndns/core/log_rate.hpp"

namespace tarndns::core {

std::optional<std::uint64_t> LogRateLimit::admit(Clock::time_point now) noexcept {
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep next = next_.load(std::memory_order_relaxed);
  // Only the thread that moves the window on writes; the others count.
  if (at >= next && next_.compare_exchange_strong(next, at + interval_.count(), std::memory_order_relaxed))
    return suppressed_.exchange(0, std::memory_order_relaxed);
  suppressed_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace tarndns::core
