// The validating resolver against zones built to make validators work
// (KeyTrap key and signature sets, keys too big to verify with, costly
// NSEC3 chains), answered in-process: each ends within its bounds, with
// the outcome the zone deserves.

#include <gtest/gtest.h>

#include "dnssec/budget.hpp"
#include "dnssec/denial.hpp"
#include "resolver_test_support.hpp"
#include "tarndns/testing/hostile_zones.hpp"

namespace tarndns::resolver {
namespace {

using namespace testing;

struct HostileChannel final : Channel {
  const HostileZones* zones;
  std::atomic<int>* queries;
  explicit HostileChannel(const HostileZones* z, std::atomic<int>* q) : zones(z), queries(q) {}
  asio::awaitable<std::expected<Wire, ChannelError>> exchange(Wire q, Clock::time_point) override {
    ++*queries;
    auto m = dns::decode_message(q);
    if (!m) co_return std::unexpected(ChannelError{ChannelError::Kind::Protocol, "bad query"});
    auto wire = dns::encode_message(zones->respond(*m));
    if (!wire) co_return std::unexpected(ChannelError{ChannelError::Kind::Protocol, "answer too big"});
    co_return std::move(*wire);
  }
  void close() override {}
};

class HostileZonesTest : public ::testing::Test {
 protected:
  LookupResult lookup(const HostileZones& zones, const std::string& n, std::uint16_t type) {
    ResolverOptions o;
    o.timeout = 5s;
    o.cache_size = 0;
    o.validate_dnssec = true;
    o.trust_anchor = std::make_shared<const TrustAnchor>(TrustAnchor{{zones.root_key().ds()}, {}});
    Resolver r(io.get_executor(), {server("127.0.0.1", Protocol::Udp, 53)}, o,
               [&](asio::any_io_executor, const NameServer&) -> std::shared_ptr<Channel> {
                 return std::make_shared<HostileChannel>(&zones, &queries);
               });
    return run_until_done(io, r.lookup(name(n), dns::RType(type)));
  }

  asio::io_context io;
  std::atomic<int> queries{0};
};

TEST_F(HostileZonesTest, EachAttackEndsWithTheVerdictItsZoneDeserves) {
  const HostileZones zones;
  struct Row {
    const char* what;
    std::string name;
    std::uint16_t type;
    const char* bogus_reason;  // null: answered (secure or insecure)
  };
  const Row rows[] = {
      {"colliding keys, many RRSIGs over the answer", "www.trap.", dns::RType::A,
       "no valid RRSIG over A among the first 4 tried"},
      {"colliding keys, many RRSIGs over the DNSKEY set", "www.keytrap.", dns::RType::A,
       "DNSKEY set of keytrap.: no valid RRSIG over DNSKEY among the first 4 tried"},
      {"a key no signer uses makes the zone insecure", "www.slowrsa.", dns::RType::A, nullptr},
      {"colliding keys and one good signature", "www.collide.", dns::RType::A, nullptr},
      {"many RRsets behind colliding keys", "many.collide.", dns::RType::TXT,
       "too many signature verifications for one lookup"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto res = lookup(zones, row.name, row.type);
    if (!row.bogus_reason) {
      EXPECT_TRUE(res) << res.error().display();
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, LookupError::Kind::Protocol);
    EXPECT_EQ(res.error().cause, FailureCause::Dnssec);
    EXPECT_NE(res.error().text.find("dnssec validation failed: "), std::string::npos) << res.error().text;
    EXPECT_NE(res.error().text.find(row.bogus_reason), std::string::npos) << res.error().text;
  }
}

TEST_F(HostileZonesTest, AValidatedRecordIsHandedOutNoLongerThanItsSignatureLasts) {
  const HostileZones zones;
  auto res = lookup(zones, "www.soon.", dns::RType::A);
  ASSERT_TRUE(res) << res.error().display();
  ASSERT_EQ(res->size(), 1u);
  // A TTL of an hour, signatures that end within two minutes.
  EXPECT_LE(res->front().ttl(), 120u);
  EXPECT_GT(res->front().ttl(), 60u);
}

TEST_F(HostileZonesTest, Nsec3IterationsDecideBetweenProofInsecureAndBogus) {
  using dnssec::kNsec3InsecureIterations;
  using dnssec::kNsec3RefusedIterations;
  struct Row {
    std::uint16_t iterations;
    bool bogus;
  };
  const Row rows[] = {{0, false},
                      {kNsec3InsecureIterations, false},      // proven, at the most hashes we spend
                      {kNsec3InsecureIterations + 1, false},  // insecure: no hash spent
                      {kNsec3RefusedIterations, false},
                      {kNsec3RefusedIterations + 1, true},
                      {2500, true}};
  // The longest names: a proof hashes each of their labels.
  const auto long_name = HostileZones::long_n3_name(120);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.iterations);
    const HostileZones zones(row.iterations);
    auto res = lookup(zones, long_name, dns::RType::A);
    ASSERT_FALSE(res);
    if (row.bogus) {
      EXPECT_EQ(res.error().kind, LookupError::Kind::Protocol);
      EXPECT_NE(res.error().text.find("iterations"), std::string::npos) << res.error().text;
    } else {
      EXPECT_EQ(res.error().kind, LookupError::Kind::NoRecords) << res.error().display();
      EXPECT_EQ(res.error().rcode, 3);
    }
    // Whatever the count, stripped signatures never pass for an insecure
    // delegation: the DS denial for www.n3. is hashed up to the higher bound.
    auto stripped = lookup(zones, "www.n3.", dns::RType::A);
    ASSERT_FALSE(stripped);
    EXPECT_EQ(stripped.error().kind, LookupError::Kind::Protocol) << stripped.error().display();
  }
}

}  // namespace
}  // namespace tarndns::resolver
