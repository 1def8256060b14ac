#pragma once
// The daemon's 17 query counters. Callers count with a relaxed add:
//   metrics.blocked.fetch_add(1, std::memory_order_relaxed);
// There is no counting method, no reset and no other arithmetic.
//
// Each counter keeps one slot per thread (threads beyond the slots share
// them), each on a cache line of its own, so workers counting at once never
// pull a line from each other; a read sums the slots.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tarndns::core {

class PerThreadCounter {
 public:
  static constexpr std::size_t kSlots = 16;

  void fetch_add(std::uint64_t n, std::memory_order order = std::memory_order_seq_cst) noexcept {
    slots_[this_thread_slot()].value.fetch_add(n, order);
  }
  // The sum of every thread's count, each slot read on its own.
  std::uint64_t load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
    std::uint64_t sum = 0;
    for (const auto& s : slots_) sum += s.value.load(order);
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  // The calling thread's slot, handed out in turn at its first count.
  static std::size_t this_thread_slot() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::array<Slot, kSlots> slots_;
};

struct Metrics {
  using Counter = PerThreadCounter;

  Counter queries_total;
  Counter queries_udp;
  Counter queries_tcp;
  Counter blocked;
  Counter allow_overrides;
  Counter cname_blocked;
  Counter rebind_blocked;
  Counter local_zone_answers;
  Counter forwarded;
  Counter nxdomain;
  Counter servfail;
  Counter refused;
  Counter notimp;
  Counter upstream_errors;
  Counter upstream_timeouts;
  Counter failovers;
  Counter malformed;  // every counter is zero at start

  // A JSON object of the 17 counter names mapped to their current values
  // (unsigned integers). Each counter is read on its own with a relaxed
  // load, so a snapshot is not one instant.
  nlohmann::json snapshot() const;
};

}  // namespace tarndns::core
