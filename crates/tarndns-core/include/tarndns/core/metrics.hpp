#pragma once
// The daemon's 17 query counters. Callers count with a relaxed add:
//   metrics.blocked.fetch_add(1, std::memory_order_relaxed);
// There is no counting method, no reset and no other arithmetic.

#include <atomic>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tarndns::core {

struct Metrics {
  using Counter = std::atomic<std::uint64_t>;

  Counter queries_total{0};
  Counter queries_udp{0};
  Counter queries_tcp{0};
  Counter blocked{0};
  Counter allow_overrides{0};
  Counter cname_blocked{0};
  Counter rebind_blocked{0};
  Counter local_zone_answers{0};
  Counter forwarded{0};
  Counter nxdomain{0};
  Counter servfail{0};
  Counter refused{0};
  Counter notimp{0};
  Counter upstream_errors{0};
  Counter upstream_timeouts{0};
  Counter failovers{0};
  Counter malformed{0};

  // A JSON object of the 17 counter names mapped to their current values
  // (unsigned integers). Each counter is read on its own with a relaxed
  // load, so a snapshot is not one instant.
  nlohmann::json snapshot() const;
};

}  // namespace tarndns::core
