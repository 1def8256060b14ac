// Forwarder::resolve through the real stub resolver against knotd on
// 127.0.0.1: every outcome arrives classified.

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "fake_resolver.hpp"
#include "tarndns/testing/knot_peer.hpp"

namespace tarndns::forwarder {
namespace {

using namespace testing;

// One knotd peer serves the whole suite; each test builds its own forwarders against the peer's
// port.
class UpstreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new tarndns::testing::KnotPeer(
        {{"example.test",
          "$ORIGIN example.test.\n$TTL 300\n@ SOA ns admin 1 3600 900 604800 60\n@ NS ns\nns A 127.0.0.1\n"
          "www A 192.0.2.10\nalias CNAME www\n"},
         {"broken.test", ""}});
    // Readiness is recorded once here and checked in SetUp. When knotd is not up, every test fails
    // with a message rather than the suite setup failing.
    ready_ = peer_->wait_ready("example.test");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "knotd did not come up"; }

  // Flattens a result for comparison: an error becomes "code|detail", and records become "Records"
  // followed by each record's rdata text in answer order.
  std::string describe(const ResolveResult& r) {
    if (!r) return std::string(r.error().code()) + "|" + std::string(r.error().detail());
    if (std::holds_alternative<NxDomain>(*r)) return "NxDomain";
    if (std::holds_alternative<NoData>(*r)) return "NoData";
    std::string out = "Records";
    for (auto& rec : std::get<Records>(*r).records) out += " " + rec.rdata_text();
    return out;
  }

  Forwarder forwarder(std::uint16_t port, core::Transport t = core::Transport::Udp,
                      std::uint64_t timeout_ms = 2000) {
    core::Config c;
    auto u = upstream("knot", t);
    u.address = core::SocketAddr::parse("127.0.0.1:" + std::to_string(port));
    c.upstream.push_back(u);
    c.limits.query_timeout_ms = timeout_ms;
    return *Forwarder::from_config(c, io.get_executor());
  }

  asio::io_context io;
  static inline tarndns::testing::KnotPeer* peer_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(UpstreamTest, OutcomesOverUdpAndTcp) {
  // The same six questions are asked over UDP and then over TCP, with a fresh forwarder for each
  // transport.
  for (auto t : {core::Transport::Udp, core::Transport::Tcp}) {
    auto f = forwarder(peer_->port(), t);
    auto ask = [&](std::string name, std::uint16_t type = dns::RType::A) {
      return describe(
          run_until_done(io, f.resolve(std::move(name), std::string("default"), dns::RType(type))));
    };
    EXPECT_EQ(ask("www.example.test"), "Records 192.0.2.10");
    // The CNAME answer carries both the CNAME target and the A record of www, in that order.
    EXPECT_EQ(ask("alias.example.test"), "Records www.example.test. 192.0.2.10");
    EXPECT_EQ(ask("nope.example.test"), "NxDomain");
    EXPECT_EQ(ask("www.example.test", dns::RType::AAAA), "NoData");
    EXPECT_EQ(ask("x.broken.test"), "TD-RESOLVER-UNAVAILABLE|upstream returned SERVFAIL");
    // The peer serves no elsewhere.test zone, and the expected outcome is a refused query.
    EXPECT_EQ(ask("x.elsewhere.test"), "TD-RESOLVER-UNAVAILABLE|upstream refused the query");
  }
}

TEST_F(UpstreamTest, DeadUpstreamTimesOut) {
  // The socket is bound on an io_context that is never run, so queries reach the port but are
  // never answered. Port 0 lets the system pick a free port.
  asio::io_context other;
  asio::ip::udp::socket silent(other, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A 150 ms timeout keeps the wait short; the timeout error carries an empty detail.
  auto f = forwarder(silent.local_endpoint().port(), core::Transport::Udp, 150);
  auto r =
      run_until_done(io, f.resolve("www.example.test", std::string("default"), dns::RType(dns::RType::A)));
  EXPECT_EQ(describe(r), "TD-QUERY-TIMEOUT|");
}

}  // namespace
}  // namespace tarndns::forwarder
