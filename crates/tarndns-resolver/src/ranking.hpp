#pragma once
// The resolver's own statistics of each name server and the order they
// give: a smoothed round-trip time plus a penalty per recent failure.
// Servers never asked rank first, so every server gets measured.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver {

class ServerStats {
 public:
  // Each failure adds this much to the score until it ages out.
  static constexpr std::chrono::microseconds kFailurePenalty{1'000'000};
  // A failure's weight halves every this long.
  static constexpr std::chrono::seconds kFailureHalfLife{30};

  void record_success(std::chrono::microseconds rtt, Clock::time_point now) noexcept;
  void record_failure(Clock::time_point now) noexcept;

  // Lower is better.
  std::uint64_t score(Clock::time_point now) const noexcept;
  std::uint32_t srtt_us() const noexcept { return srtt_us_.load(std::memory_order_relaxed); }

 private:
  // Updates race benignly: a lost sample only makes the average a bit older.
  std::atomic<std::uint32_t> srtt_us_{0};
  std::atomic<bool> measured_{false};
  std::atomic<std::uint32_t> failures_{0};
  std::atomic<std::int64_t> last_failure_ns_{0};
};

// Indices of `candidates` sorted best first; ties keep the given order.
std::vector<std::size_t> rank_servers(std::span<const std::size_t> candidates,
                                      std::span<const ServerStats> stats, Clock::time_point now);

}  // namespace tarndns::resolver
