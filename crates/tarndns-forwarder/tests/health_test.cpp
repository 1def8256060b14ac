// The health registry and its prober: transitions, audit records, probe
// names, timeouts, the poisoned lock and the prober's start and stop.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "fake_resolver.hpp"
#include "health_registry.hpp"
#include "tarndns/core/audit.hpp"
#include "tarndns/core/watch.hpp"
#include "tarndns/forwarder/health.hpp"
#include "tarndns/testing/temp_dir.hpp"
#include "tick.hpp"

namespace tarndns::forwarder {
namespace {

using namespace testing;

// A single A record, which is a successful probe answer.
resolver::LookupResult an_answer() {
  return std::vector<dns::Record>{*dns::make_a(*dns::Name::from_text("hc.example.com."), 60, "192.0.2.1")};
}

// Each test gets a fresh temporary directory and audit log. The fake answers successfully until a
// test swaps its script.
struct HealthTest : ::testing::Test {
  asio::io_context io;
  tarndns::testing::TempDir dir{"health"};
  std::shared_ptr<core::AuditLog> audit;
  std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>(returns(an_answer()));

  // The log is opened before each test, so `monitor()` can hand it to every monitor it creates.
  void SetUp() override { audit = *core::AuditLog::open(dir / "audit.log"); }

  // The probe domain is "example.com", so probes ask names like "hc-0.example.com.".
  std::shared_ptr<HealthMonitor> monitor(std::map<std::string, std::shared_ptr<FakeResolver>> groups,
                                         std::uint32_t threshold = 3, std::uint64_t timeout_ms = 3000) {
    core::HealthConfig hc;
    hc.failure_threshold = threshold;
    hc.timeout_ms = timeout_ms;
    hc.probe_domain = "example.com";
    return HealthMonitor::create(forwarder_with(groups), hc, audit);
  }
  // Runs one full pass and asserts that it did not fail on a poisoned lock.
  void pass(HealthMonitor& m) { ASSERT_TRUE(run_until_done(io, m.probe_all())); }

  // Dereferences the snapshot, so it is only used on monitors whose lock is not poisoned.
  nlohmann::json group(HealthMonitor& m, const std::string& g) { return (*m.snapshot())[g]; }

  // Reads the audit log as one JSON object per line.
  std::vector<nlohmann::json> audit_lines() {
    std::ifstream in(dir / "audit.log");
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

// A known group starts healthy and never probed, an unknown group reads as unhealthy, and a
// monitor with no groups snapshots to an empty object.
TEST_F(HealthTest, FreshMonitorIsHealthyAndNeverProbed) {
  auto m = monitor({{"default", fake}});
  EXPECT_EQ(m->snapshot()->dump(),
            R"({"default":{"consecutive_failures":0,"ever_probed":false,"healthy":true,)"
            R"("last_error_code":null,"last_probe_unix":null,"latency_ms":null}})");
  EXPECT_TRUE(m->is_healthy("default"));
  EXPECT_FALSE(m->is_healthy("unknown"));
  EXPECT_EQ(monitor({})->snapshot()->dump(), "{}");
}

// With a threshold of 3, the first two failures only count up, the third flips the group to
// unhealthy with one audit record, and further failures add no records. The first success then
// resets the count and records a recovery.
TEST_F(HealthTest, ThresholdThreeTransitionsAndAuditRecords) {
  auto m = monitor({{"default", fake}});
  fake->set(returns(failure(resolver::LookupError::Kind::Other, "No connections available")));

  pass(*m);
  auto g = group(*m, "default");
  EXPECT_EQ(g["healthy"], true);
  EXPECT_EQ(g["consecutive_failures"], 1);
  EXPECT_EQ(g["last_error_code"], "TD-RESOLVER-UNAVAILABLE");
  // A failed probe leaves the latency null.
  EXPECT_TRUE(g["latency_ms"].is_null());
  EXPECT_EQ(g["ever_probed"], true);
  EXPECT_TRUE(g["last_probe_unix"].is_number());

  pass(*m);
  EXPECT_TRUE(m->is_healthy("default"));
  EXPECT_TRUE(audit_lines().empty());

  pass(*m);  // the third failure
  EXPECT_FALSE(m->is_healthy("default"));
  auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "upstream_unhealthy");
  EXPECT_EQ(lines[0]["detail"].dump(),
            R"({"consecutive_failures":3,"error_code":"TD-RESOLVER-UNAVAILABLE","group":"default"})");

  pass(*m);  // still down: nothing recorded, the count grows
  EXPECT_EQ(group(*m, "default")["consecutive_failures"], 4);
  EXPECT_EQ(audit_lines().size(), 1u);

  fake->set(returns(an_answer()));
  pass(*m);
  g = group(*m, "default");
  EXPECT_EQ(g["healthy"], true);
  EXPECT_EQ(g["consecutive_failures"], 0);
  EXPECT_TRUE(g["last_error_code"].is_null());
  EXPECT_TRUE(g["latency_ms"].is_number());
  lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["kind"], "upstream_recovered");
  EXPECT_EQ(lines[1]["detail"]["group"], "default");
  EXPECT_EQ(lines[1]["detail"]["latency_ms"], g["latency_ms"]);
  // The recovery record carries just two fields: the group and the latency.
  EXPECT_EQ(lines[1]["detail"].size(), 2u);

  pass(*m);  // healthy stays healthy without a record
  EXPECT_EQ(audit_lines().size(), 2u);
}

// A threshold of 0 acts like 1: the first failure flips the group.
TEST_F(HealthTest, ThresholdZeroOrOneTurnsUnhealthyAtTheFirstFailure) {
  for (std::uint32_t threshold : {0u, 1u}) {
    auto m = monitor({{"default", fake}}, threshold);
    fake->set(returns(failure(resolver::LookupError::Kind::Timeout, "request timed out")));
    pass(*m);
    EXPECT_FALSE(m->is_healthy("default")) << threshold;
    EXPECT_EQ(group(*m, "default")["last_error_code"], "TD-QUERY-TIMEOUT");
  }
}

// With a threshold of 1, any failure would show at once, yet NxDomain (3) and NoData (0) both keep
// the group healthy with no failures counted.
TEST_F(HealthTest, NegativeAnswersCountAsSuccess) {
  auto m = monitor({{"default", fake}}, 1);
  for (std::uint16_t rcode : {3, 0}) {
    fake->set(returns(no_records(rcode)));
    pass(*m);
    EXPECT_TRUE(m->is_healthy("default"));
    EXPECT_EQ(group(*m, "default")["consecutive_failures"], 0);
  }
}

// The 20 ms timer beats the script's 10 s wait. The lookup is cancelled, so the test ends quickly,
// recording a timeout with null latency.
TEST_F(HealthTest, SlowProbeFailsWithTimeoutCode) {
  auto m = monitor({{"default", fake}}, 3, 20);
  fake->set([](const dns::Name&, dns::RType) -> asio::awaitable<resolver::LookupResult> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    co_await t.async_wait(asio::use_awaitable);
    co_return an_answer();
  });
  pass(*m);
  auto g = group(*m, "default");
  EXPECT_EQ(g["last_error_code"], "TD-QUERY-TIMEOUT");
  EXPECT_TRUE(g["latency_ms"].is_null());
  EXPECT_EQ(g["consecutive_failures"], 1);
}

TEST_F(HealthTest, ProbeNamesNumberEveryProbeAcrossGroupsAndPasses) {
  auto a = std::make_shared<FakeResolver>(returns(an_answer()));
  auto b = std::make_shared<FakeResolver>(returns(an_answer()));
  auto m = monitor({{"alpha", a}, {"beta", b}});
  pass(*m);
  pass(*m);
  auto first = a->asked(), second = b->asked();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  // Each group keeps its place in the order of the pass.
  std::vector<std::string> all = {first[0], second[0], first[1], second[1]};
  std::vector<std::string> expected = {"hc-0.example.com.", "hc-1.example.com.", "hc-2.example.com.",
                                       "hc-3.example.com."};
  // The pair order is swapped when beta was probed first, so the check holds for either group
  // order while still requiring each pass to take the next two numbers.
  if (first[0] != expected[0]) std::swap(expected[0], expected[1]), std::swap(expected[2], expected[3]);
  EXPECT_EQ(all, expected);
}

// Once the lock is poisoned, `is_healthy` is false, the snapshot is empty and a pass fails.
TEST_F(HealthTest, PoisonedLock) {
  auto m = monitor({{"default", fake}});
  HealthMonitorInternals::mark_poisoned(*m);
  EXPECT_FALSE(m->is_healthy("default"));
  EXPECT_FALSE(m->snapshot());
  EXPECT_EQ(HealthLockPoisoned::message, "health lock");
  EXPECT_FALSE(run_until_done(io, m->probe_all()));
}

// The context runs one handler at a time, for up to 200 steps of 50 ms each. The single query
// after shutdown shows that no second pass ran.
TEST_F(HealthTest, ProberRunsAtOnceAndStopsOnShutdown) {
  auto m = monitor({{"default", fake}});
  auto shutdown = std::make_shared<core::Watch<bool>>(false);
  std::atomic<bool> finished{false};
  asio::co_spawn(io, HealthMonitor::run_prober(m, shutdown), [&](std::exception_ptr) { finished = true; });
  // The interval is 30 s: the first pass must not wait for it.
  for (int i = 0; i < 200 && group(*m, "default")["ever_probed"] == false; ++i) io.run_one_for(50ms);
  EXPECT_EQ(group(*m, "default")["ever_probed"], true);
  EXPECT_EQ(fake->asked().size(), 1u);
  shutdown->send(true);
  for (int i = 0; i < 200 && !finished; ++i) io.run_one_for(50ms);
  EXPECT_TRUE(finished);
  EXPECT_EQ(fake->asked().size(), 1u);
}

// No shutdown is sent: the first pass fails on the poisoned lock and the loop ends by itself.
TEST_F(HealthTest, ProberStopsOnPoisonedLock) {
  auto m = monitor({{"default", fake}});
  HealthMonitorInternals::mark_poisoned(*m);
  auto shutdown = std::make_shared<core::Watch<bool>>(false);
  std::atomic<bool> finished{false};
  asio::co_spawn(io, HealthMonitor::run_prober(m, shutdown), [&](std::exception_ptr) { finished = true; });
  for (int i = 0; i < 200 && !finished; ++i) io.run_one_for(50ms);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tarndns::forwarder

namespace tarndns::forwarder {
namespace {

// The first two cases show that a tick 2 ms late falls within the slack and keeps the schedule.
// The 65 s overrun gives one next tick, a period after it was seen.
TEST(ProberSchedule, LatePassesDelayTheNextTickByAFullPeriod) {
  using namespace std::chrono_literals;
  using T = std::chrono::steady_clock::time_point;
  T t0{std::chrono::hours(1)};
  // On time: ticks stay a period apart, whatever the pass took.
  EXPECT_EQ(next_tick(t0, t0, 30s), t0 + 30s);
  EXPECT_EQ(next_tick(t0, t0 + 2ms, 30s), t0 + 30s);
  // Seen late because the previous pass overran: a full period from then.
  EXPECT_EQ(next_tick(t0 + 30s, t0 + 45s, 30s), t0 + 75s);
  EXPECT_EQ(next_tick(t0 + 30s, t0 + 95s, 30s), t0 + 125s);  // several missed ticks fire once
}

}  // namespace
}  // namespace tarndns::forwarder
