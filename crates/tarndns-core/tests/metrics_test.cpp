/*
 * Checks the JSON snapshot of Metrics. A fresh snapshot holds 17 unsigned zeros under fixed keys,
 * and each counter reports under its own key. The snapshot counts only what was incremented, and
 * no increment is lost when many threads count while snapshots run. kCounters pairs each key with
 * a pointer-to-member, so the tests can walk every counter through one table.
 */
#include "tarndns/core/metrics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

using tarndns::core::Metrics;

namespace {

// Every counter with its snapshot key, in declaration order.
struct Named {
  const char* key;
  // A pointer-to-member, so m.*member reaches that counter on any Metrics instance.
  Metrics::Counter Metrics::*member;
};
const Named kCounters[] = {
    {"queries_total", &Metrics::queries_total},
    {"queries_udp", &Metrics::queries_udp},
    {"queries_tcp", &Metrics::queries_tcp},
    {"blocked", &Metrics::blocked},
    {"allow_overrides", &Metrics::allow_overrides},
    {"cname_blocked", &Metrics::cname_blocked},
    {"rebind_blocked", &Metrics::rebind_blocked},
    {"local_zone_answers", &Metrics::local_zone_answers},
    {"forwarded", &Metrics::forwarded},
    {"nxdomain", &Metrics::nxdomain},
    {"servfail", &Metrics::servfail},
    {"refused", &Metrics::refused},
    {"notimp", &Metrics::notimp},
    {"upstream_errors", &Metrics::upstream_errors},
    {"upstream_timeouts", &Metrics::upstream_timeouts},
    {"failovers", &Metrics::failovers},
    {"malformed", &Metrics::malformed},
};

}  // namespace

TEST(Metrics, FreshSnapshotIsSeventeenZeros) {
  Metrics m;
  const auto snap = m.snapshot();
  ASSERT_TRUE(snap.is_object());
  EXPECT_EQ(snap.size(), 17u);
  for (const auto& c : kCounters) {
    ASSERT_TRUE(snap.contains(c.key)) << c.key;
    EXPECT_TRUE(snap[c.key].is_number_unsigned()) << c.key;
    EXPECT_EQ(snap[c.key].get<std::uint64_t>(), 0u);
  }
  // The keys come out in alphabetical order, not declaration order, because nlohmann::json's
  // default object type is sorted.
  EXPECT_EQ(snap.dump(), R"({"allow_overrides":0,"blocked":0,"cname_blocked":0,"failovers":0,"forwarded":0,)"
                         R"("local_zone_answers":0,"malformed":0,"notimp":0,"nxdomain":0,"queries_tcp":0,)"
                         R"("queries_total":0,"queries_udp":0,"rebind_blocked":0,"refused":0,"servfail":0,)"
                         R"("upstream_errors":0,"upstream_timeouts":0})");
}

TEST(Metrics, EachCounterReportsUnderItsOwnKey) {
  // Give every counter a distinct value so a swapped key shows.
  Metrics m;
  // Counter i gets the value i + 1 (1 to 17), so a key reported for the wrong member shows as a
  // mismatched number.
  for (std::size_t i = 0; i < std::size(kCounters); ++i)
    (m.*kCounters[i].member).fetch_add(i + 1, std::memory_order_relaxed);
  const auto snap = m.snapshot();
  for (std::size_t i = 0; i < std::size(kCounters); ++i)
    EXPECT_EQ(snap[kCounters[i].key].get<std::uint64_t>(), i + 1) << kCounters[i].key;
}

TEST(Metrics, LocalZoneQueryCountsOnlyItsCounters) {
  Metrics m;
  m.queries_total.fetch_add(1, std::memory_order_relaxed);
  m.queries_udp.fetch_add(1, std::memory_order_relaxed);
  m.local_zone_answers.fetch_add(1, std::memory_order_relaxed);
  const auto snap = m.snapshot();
  for (const auto& c : kCounters) {
    const std::string key = c.key;
    // These are the three counters a local-zone UDP query increments; any other nonzero counter
    // fails.
    const bool counted = key == "queries_total" || key == "queries_udp" || key == "local_zone_answers";
    EXPECT_EQ(snap[key].get<std::uint64_t>(), counted ? 1u : 0u) << key;
  }
}

TEST(Metrics, ConcurrentIncrementsAreNotLost) {
  Metrics m;
  constexpr int kThreads = 20;  // more than the per-thread slots: some share one
  constexpr int kPerThread = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) m.blocked.fetch_add(1, std::memory_order_relaxed);
    });
  // Snapshots taken meanwhile must not disturb the counting.
  for (int i = 0; i < 100; ++i) (void)m.snapshot();
  for (auto& t : threads) t.join();
  // Twenty threads times 100000 increments gives exactly 2000000.
  EXPECT_EQ(m.snapshot()["blocked"].get<std::uint64_t>(), std::uint64_t{kThreads} * kPerThread);
}
