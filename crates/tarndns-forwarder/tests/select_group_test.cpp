// Group choice with failover, over a real health monitor whose groups are
// made healthy or unhealthy by one probe pass against fake resolvers.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tarndns/core/audit.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/forwarder/health.hpp"

namespace tarndns::forwarder {
namespace {

class FakeResolver final : public forwarder::UpstreamResolver {
 public:
  explicit FakeResolver(bool up) : up_(up) {}
  asio::awaitable<resolver::LookupResult> lookup(dns::Name name, dns::RType) override {
    if (!up_)
      co_return std::unexpected(resolver::LookupError{resolver::LookupError::Kind::Timeout, 0, false, ""});
    co_return std::vector<dns::Record>{*dns::make_a(name, 60, "192.0.2.1")};
  }

 private:
  bool up_;
};

struct Scenario {
  // Each entry becomes one group whose FakeResolver is up exactly when the flag is true.
  std::vector<std::pair<std::string, bool>> groups;  // name, answers probes
  std::optional<std::string> fallback;
};

// A forwarder and its health, choosing as the request handler does: it
// counts `failovers` from the flag, here counted in `failovers()`.
struct Chooser {
  std::shared_ptr<forwarder::Forwarder> fwd;
  std::shared_ptr<forwarder::HealthMonitor> monitor;
  // Points at the fixture's counter, so every Chooser that one test makes adds to the same count;
  // a Chooser must not outlive its fixture.
  std::uint64_t* failovers;

  // Returns the forwarder's choice as (group, failover flag) and counts one failover only when the
  // flag is set.
  std::pair<std::string, bool> select_group(const std::optional<std::string>& route, bool from_split) const {
    auto choice = fwd->select_group(route, from_split, *monitor);
    if (choice.second) ++*failovers;
    return choice;
  }
};

class SelectGroupTest : public ::testing::Test {
 protected:
  // Builds the forwarder with "default" as its default group, then runs one full probe pass to
  // completion on a private io_context before returning. Because failure_threshold is 1, a single
  // failed probe is enough to mark a group unhealthy.
  Chooser make(const Scenario& s) {
    auto fwd = std::make_shared<forwarder::Forwarder>();
    fwd->default_group = "default";
    fwd->fallback_group = s.fallback;
    for (const auto& [name, up] : s.groups) {
      auto group = std::make_shared<forwarder::Group>();
      group->name = name;
      group->resolver = std::make_shared<FakeResolver>(up);
      fwd->groups.emplace(name, std::move(group));
    }
    core::HealthConfig health;
    health.failure_threshold = 1;
    health.timeout_ms = 1000;
    auto audit = core::AuditLog::open(std::nullopt);
    auto monitor = forwarder::HealthMonitor::create(fwd, health, *audit);
    asio::io_context io;
    auto pass = asio::co_spawn(io, monitor->probe_all(), asio::use_future);
    io.run();
    // get() rethrows anything the probe coroutine threw; the pass itself must also report success.
    EXPECT_TRUE(pass.get().has_value());
    // The counter is not reset between calls to make(). This is why the three scenarios in
    // NoFailoverWithoutUsableFallback share one final check of zero.
    return Chooser{fwd, monitor, &failovers_};
  }

  std::uint64_t failovers() const { return failovers_; }

  std::uint64_t failovers_ = 0;
};

TEST_F(SelectGroupTest, HealthyDefaultIsKept) {
  auto h = make({{{"default", true}, {"backup", true}}, "backup"});
  EXPECT_EQ(h.select_group(std::nullopt, false), std::make_pair(std::string("default"), false));
  EXPECT_EQ(failovers(), 0u);
}

// With default down and backup up, the choice moves to backup with the flag set, so exactly one
// failover is counted.
TEST_F(SelectGroupTest, UnhealthyDefaultFailsOverToHealthyFallback) {
  auto h = make({{{"default", false}, {"backup", true}}, "backup"});
  EXPECT_EQ(h.select_group(std::nullopt, false), std::make_pair(std::string("backup"), true));
  EXPECT_EQ(failovers(), 1u);
}

TEST_F(SelectGroupTest, NoFailoverWithoutUsableFallback) {
  {
    auto h = make({{{"default", false}}, std::nullopt});
    EXPECT_EQ(h.select_group(std::nullopt, false), std::make_pair(std::string("default"), false));
  }
  {
    // The fallback exists but is down too, so the choice stays on the unhealthy default without a
    // failover.
    auto h = make({{{"default", false}, {"backup", false}}, "backup"});
    EXPECT_EQ(h.select_group(std::nullopt, false), std::make_pair(std::string("default"), false));
  }
  {
    // A fallback equal to the unhealthy default is never taken.
    auto h = make({{{"default", false}}, "default"});
    EXPECT_EQ(h.select_group(std::nullopt, false), std::make_pair(std::string("default"), false));
  }
  EXPECT_EQ(failovers(), 0u);
}

// The split route names the unhealthy "corp" while a healthy fallback exists; the route is still
// kept and no failover is counted.
TEST_F(SelectGroupTest, SplitRoutesNeverFailOver) {
  auto h = make({{{"default", true}, {"corp", false}, {"backup", true}}, "backup"});
  EXPECT_EQ(h.select_group(std::string("corp"), true), std::make_pair(std::string("corp"), false));
  EXPECT_EQ(failovers(), 0u);
}

}  // namespace
}  // namespace tarndns::forwarder
