/*
 * Keeps each server's smoothed round-trip time and failure count, and turns them into a score
 * where lower is better. Successes fold a sample into the average and clear the failures. Failures
 * add a penalty that halves with age. rank_servers scores the candidates and orders them by that
 * score.
 */
#include "ranking.hpp"

#include <algorithm>
#include <limits>

namespace tarndns::resolver {

void ServerStats::record_success(std::chrono::microseconds rtt, Clock::time_point) noexcept {
  // The sample is clamped to at least 1 µs. Blending old 1000 with sample 2000 gives (7000 + 6000)
  // / 10 = 1300.
  auto sample = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(rtt.count(), 1, std::numeric_limits<std::uint32_t>::max() / 8));
  // The first sample replaces the zero start. A recorded failure also sets measured_, so a later
  // first success blends with 0: 1000 becomes 300.
  if (!measured_.exchange(true, std::memory_order_relaxed)) {
    srtt_us_.store(sample, std::memory_order_relaxed);
  } else {
    auto old = srtt_us_.load(std::memory_order_relaxed);
    srtt_us_.store(static_cast<std::uint32_t>((std::uint64_t{old} * 7 + std::uint64_t{sample} * 3) / 10),
                   std::memory_order_relaxed);
  }
  failures_.store(0, std::memory_order_relaxed);
}

void ServerStats::record_failure(Clock::time_point now) noexcept {
  auto f = failures_.load(std::memory_order_relaxed);
  if (f < 16) failures_.store(f + 1, std::memory_order_relaxed);
  last_failure_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  measured_.store(true, std::memory_order_relaxed);
}

std::uint64_t ServerStats::score(Clock::time_point now) const noexcept {
  std::uint64_t score = srtt_us_.load(std::memory_order_relaxed);
  auto failures = failures_.load(std::memory_order_relaxed);
  if (failures == 0) return score;
  Clock::time_point last{Clock::duration(last_failure_ns_.load(std::memory_order_relaxed))};
  auto age = now > last ? now - last : Clock::duration::zero();
  auto halvings = static_cast<std::uint64_t>(age / kFailureHalfLife);
  // Example: two failures 65 s ago give 2 halvings, so 2048 >> 2 = 512, adding 500000 µs.
  std::uint64_t weighted = halvings >= 32 ? 0 : (std::uint64_t{failures} * 1024) >> halvings;
  return score + weighted * static_cast<std::uint64_t>(kFailurePenalty.count()) / 1024;
}

std::vector<std::size_t> rank_servers(std::span<const std::size_t> candidates,
                                      std::span<const ServerStats> stats, Clock::time_point now) {
  std::vector<std::pair<std::uint64_t, std::size_t>> scored;
  scored.reserve(candidates.size());
  for (auto i : candidates) scored.emplace_back(stats[i].score(now), i);
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> out;
  out.reserve(scored.size());
  for (auto& [s, i] : scored) out.push_back(i);
  return out;
}

}  // namespace tarndns::resolver
