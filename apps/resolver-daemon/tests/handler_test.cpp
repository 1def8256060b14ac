// The road through the handler to the forwarder: the name the upstream is
// asked, and the group choice with failover and its counter, over fake
// group resolvers whose health one probe pass sets.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tarndns/core/audit.hpp"
#include "tarndns/core/metrics.hpp"
#include "tarndns/daemon/handler.hpp"
#include "reply_capture.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/forwarder/health.hpp"
#include "tarndns/policy/engine.hpp"

namespace tarndns::daemon {
namespace {

using Wire = std::vector<std::uint8_t>;

// Answers with one public address, or times out when down; keeps the wire
// form of every name it was asked, letter case included.
class RecordingResolver final : public forwarder::UpstreamResolver {
 public:
  explicit RecordingResolver(bool up) : up_(up) {}
  asio::awaitable<resolver::LookupResult> lookup(dns::Name name, dns::RType) override {
    // The wire bytes are recorded before the health check, so a lookup made while down is still
    // counted in asked.
    asked.emplace_back(name.wire().begin(), name.wire().end());
    if (!up_)
      co_return std::unexpected(resolver::LookupError{resolver::LookupError::Kind::Timeout, 0, false, ""});
    co_return std::vector<dns::Record>{*dns::make_a(name, 60, "192.0.2.1")};
  }
  std::vector<Wire> asked;

 private:
  bool up_;
};

// The parse result is dereferenced unchecked, so only well-formed names may be passed.
Wire wire_of(std::string_view text) {
  auto name = dns::Name::from_text(text);
  return {name->wire().begin(), name->wire().end()};
}

class HandlerRoadTest : public ::testing::Test {
 protected:
  // Groups "default", "backup" (the fallback) and "corp" (split route for
  // corp.test); the groups in `down` fail their probe.
  void start(std::set<std::string> down) {
    core::Config config;
    for (const char* group : {"default", "backup", "corp"}) {
      core::UpstreamConfig u;
      u.name = std::string("u-") + group;
      u.transport = core::Transport::Udp;
      u.address = core::SocketAddr::parse("127.0.0.1:5399");
      u.group = group;
      config.upstream.push_back(u);
    }
    config.failure.fallback_group = "backup";
    config.routing.split.push_back({"corp.test", "corp", false});

    // Each resolver the factory builds is kept under its group name so the tests can read what it
    // was asked; down is captured by reference, so the factory may only run while start is still
    // executing.
    auto fwd = forwarder::Forwarder::from_config(
        config,
        [&](const std::string& group, std::vector<resolver::NameServer>, const resolver::ResolverOptions&) {
          auto r = std::make_shared<RecordingResolver>(!down.contains(group));
          resolvers_[group] = r;
          return r;
        });
    ASSERT_TRUE(fwd);
    auto shared_fwd = std::make_shared<const forwarder::Forwarder>(std::move(*fwd));
    core::HealthConfig health;
    // With a threshold of one, a single failed probe is enough to mark a group unhealthy.
    health.failure_threshold = 1;
    health.timeout_ms = 1000;
    auto audit = core::AuditLog::open(std::nullopt);
    auto monitor = forwarder::HealthMonitor::create(shared_fwd, health, *audit);
    asio::io_context io;
    // One probe pass runs to completion on a local io_context, so every group's health is settled
    // before the first query; get() rethrows anything the coroutine threw.
    auto pass = asio::co_spawn(io, monitor->probe_all(), asio::use_future);
    io.run();
    ASSERT_TRUE(pass.get().has_value());
    // Probe lookups also land in asked, so clearing them leaves only what the queries cause.
    for (auto& [group, r] : resolvers_) r->asked.clear();  // the probes

    // Every block list loads as empty text, so no list supplies names to block.
    auto policy = policy::PolicyEngine::from_config(config, [](const std::string&) {
      return std::expected<policy::BlockListText, core::TarnDnsError>(policy::BlockListText{});
    });
    ASSERT_TRUE(policy);
    metrics_ = std::make_shared<core::Metrics>();
    // The same forwarder and monitor that the probe pass used go to the handler, so it sees the
    // health set above.
    handler_ = std::make_shared<TarnHandler>(policy->engine, shared_fwd, monitor, metrics_, false);
  }

  dns::Message ask(std::string_view qname) {
    dns::Message m;
    m.header.id = 7;
    m.header.rd = true;
    m.questions.push_back({*dns::Name::from_text(qname), dns::RType(dns::RType::A), dns::rclass::IN});
    // The reply comes from capture_reply, given a callback that passes the request and response
    // handle on to the handler.
    return capture_reply(m, server::Via::Udp, [&](const server::Request& r, server::ResponseHandle& h) {
      return handler_->handle_request(r, h);
    });
  }

  // at() throws for a group that no resolver was built for.
  const std::vector<Wire>& asked(const std::string& group) { return resolvers_.at(group)->asked; }

  std::map<std::string, std::shared_ptr<RecordingResolver>> resolvers_;
  std::shared_ptr<core::Metrics> metrics_;
  std::shared_ptr<TarnHandler> handler_;
};

// The lowercase wire name recorded by default shows that case is folded before forwarding; one
// forwarded query and no failover are counted.
TEST_F(HandlerRoadTest, MixedCaseNameIsAskedUpstreamInLowerCase) {
  start({});
  const auto reply = ask("WwW.ExAmPle.TEST.");
  EXPECT_EQ(reply.header.rcode, static_cast<std::uint16_t>(dns::Rcode::NoError));
  EXPECT_EQ(reply.answers.size(), 1u);
  ASSERT_EQ(asked("default").size(), 1u);
  EXPECT_EQ(asked("default")[0], wire_of("www.example.test."));
  EXPECT_TRUE(asked("backup").empty());
  EXPECT_EQ(metrics_->forwarded.load(), 1u);
  EXPECT_EQ(metrics_->failovers.load(), 0u);
}

// Default failed its probe, so the query goes straight to backup without trying default, and the
// switch counts as one failover.
TEST_F(HandlerRoadTest, UnhealthyDefaultFailsOverOnceAndCountsIt) {
  start({"default"});
  EXPECT_EQ(ask("www.example.test.").header.rcode, static_cast<std::uint16_t>(dns::Rcode::NoError));
  EXPECT_TRUE(asked("default").empty());
  EXPECT_EQ(asked("backup").size(), 1u);
  EXPECT_EQ(metrics_->forwarded.load(), 1u);
  EXPECT_EQ(metrics_->failovers.load(), 1u);
}

// The split route ignores health: corp is asked although its probe failed, its timeout ends in
// SERVFAIL, and backup is not tried.
TEST_F(HandlerRoadTest, SplitRouteToUnhealthyGroupIsAskedAnyway) {
  start({"corp"});
  EXPECT_EQ(ask("Host.CORP.test.").header.rcode, static_cast<std::uint16_t>(dns::Rcode::ServFail));
  ASSERT_EQ(asked("corp").size(), 1u);
  EXPECT_EQ(asked("corp")[0], wire_of("host.corp.test."));
  EXPECT_TRUE(asked("backup").empty());
  EXPECT_EQ(metrics_->failovers.load(), 0u);
  EXPECT_EQ(metrics_->upstream_timeouts.load(), 1u);
}

}  // namespace
}  // namespace tarndns::daemon
