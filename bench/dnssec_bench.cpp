// Validation cost against knotd serving a signed hierarchy made here (keys
// generated and zones signed in-process, knotd killed at the end):
//   unvalidated_miss_us          CPU per cache miss without validation
//   validated_miss_us            CPU per cache miss in a signed zone once
//                                its keys are cached
//   key_fetches_cold             DNSKEY and DS queries for the first answer
//   key_fetches_per_1000_misses  DNSKEY and DS queries over 1000 misses
//                                in that zone after the first answer
// and, against zones built to make validators work (answered in-process,
// each query by a fresh resolver, so nothing is cached; milliseconds of
// CPU per query):
//   keytrap_answer_ms            many colliding keys, many RRSIGs over the answer
//   keytrap_dnskey_ms            the same aimed at the DNSKEY set
//   slow_rsa_ms                  a 16384-bit RSA key with a 2048-bit exponent
//   colliding_chain_ms           40 RRsets, each signed behind colliding keys
//   nsec3_worst_accepted_ms      NXDOMAIN for a 120-label name, NSEC3 at the
//                                highest iteration count still hashed, 255-byte salt
//   key_fetches_40_concurrent_cold  DNSKEY and DS queries of 40 lookups in
//                                that zone started together on a cold
//                                resolver (key_sets_40_concurrent_cold:
//                                the key sets they need, one fetch each)
//   dnskey_fetches_per_100_bogus  DNSKEY queries for a zone whose DS
//                                matches none of its keys, over 100
//                                queries into it

#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tarndns/dns/message.hpp"
#include "tarndns/resolver/resolver.hpp"
#include "tarndns/testing/hostile_zones.hpp"
#include "tarndns/testing/run.hpp"
#include "tarndns/testing/signed_hierarchy.hpp"

namespace {

using namespace std::chrono;
using namespace tarndns;
using resolver::Resolver;

constexpr int kNames = 3000;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

using testing::run_until_done;

// Counts the DNSKEY and DS queries that leave, and the DNSKEY queries
// for nokey.test. apart.
struct KeyCounter final : resolver::Channel {
  std::shared_ptr<resolver::Channel> inner;
  std::atomic<int>* count;
  std::atomic<int>* nokey_dnskeys;
  asio::awaitable<std::expected<resolver::Wire, resolver::ChannelError>> exchange(
      resolver::Wire q, resolver::Clock::time_point deadline) override {
    static const dns::Name nokey = *dns::Name::from_text("nokey.test.");
    auto m = dns::decode_message(q);
    if (m && !m->questions.empty()) {
      auto t = m->questions.front().type;
      if (t == dns::RType::DNSKEY || t == dns::RType::DS) count->fetch_add(1);
      if (t == dns::RType::DNSKEY && m->questions.front().name == nokey) nokey_dnskeys->fetch_add(1);
    }
    co_return co_await inner->exchange(std::move(q), deadline);
  }
  void close() override { inner->close(); }
};

// CPU microseconds per lookup of names [from, to), all cache misses.
asio::awaitable<double> misses(Resolver& r, int from, int to, std::atomic<bool>* failed) {
  double start = cpu_seconds();
  for (int i = from; i < to; ++i) {
    auto res =
        co_await r.lookup(*dns::Name::from_text("h" + std::to_string(i) + ".signed.test."), dns::RType(1));
    if (!res) failed->store(true);
  }
  co_return (cpu_seconds() - start) * 1e6 / (to - from);
}

// Answers from the hostile zones, in-process.
struct HostileChannel final : resolver::Channel {
  const testing::HostileZones* zones;
  asio::awaitable<std::expected<resolver::Wire, resolver::ChannelError>> exchange(
      resolver::Wire q, resolver::Clock::time_point) override {
    auto m = dns::decode_message(q);
    if (!m)
      co_return std::unexpected(resolver::ChannelError{resolver::ChannelError::Kind::Protocol, "bad query"});
    auto wire = dns::encode_message(zones->respond(*m));
    if (!wire)
      co_return std::unexpected(resolver::ChannelError{resolver::ChannelError::Kind::Protocol, "too big"});
    co_return std::move(*wire);
  }
  void close() override {}
};

// CPU milliseconds per query of (`name`, `type`), each by a new resolver.
double attack_ms(asio::io_context& io, const testing::HostileZones& zones, const std::string& name,
                 std::uint16_t type, bool expect_answer, std::atomic<bool>* failed) {
  constexpr int kRounds = 20;
  resolver::ResolverOptions o;
  o.validate_dnssec = true;
  o.cache_size = 0;
  o.trust_anchor =
      std::make_shared<const resolver::TrustAnchor>(resolver::TrustAnchor{{zones.root_key().ds()}, {}});
  resolver::NameServer s;
  s.address = asio::ip::make_address("127.0.0.1");
  s.port = 53;
  double total = 0;
  for (int i = 0; i < kRounds; ++i) {
    Resolver r(io.get_executor(), {s}, o, [&](asio::any_io_executor, const resolver::NameServer&) {
      auto c = std::make_shared<HostileChannel>();
      c->zones = &zones;
      return std::shared_ptr<resolver::Channel>(c);
    });
    double start = cpu_seconds();
    auto res = run_until_done(io, r.lookup(*dns::Name::from_text(name), dns::RType(type)));
    total += cpu_seconds() - start;
    bool answered = res.has_value() || res.error().kind == resolver::LookupError::Kind::NoRecords;
    if (answered != expect_answer) {
      std::fprintf(stderr, "%s: unexpected outcome: %s\n", name.c_str(),
                   res ? "answer" : res.error().display().c_str());
      failed->store(true);
    }
  }
  return total * 1e3 / kRounds;
}

// Lookups of names [from, to) under `zone`, all started before any ends.
void together(asio::io_context& io, Resolver& r, int from, int to, const std::string& zone) {
  std::vector<asio::awaitable<resolver::LookupResult>> lookups;
  for (int i = from; i < to; ++i)
    lookups.push_back(r.lookup(*dns::Name::from_text("h" + std::to_string(i) + "." + zone), dns::RType(1)));
  testing::run_all_until_done(io, std::move(lookups));
}

// 100 queries, one after another, into a zone whose keys do not validate.
asio::awaitable<void> into_bogus_zone(Resolver& r) {
  for (int i = 0; i < 100; ++i)
    co_await r.lookup(*dns::Name::from_text("n" + std::to_string(i) + ".nokey.test."), dns::RType(1));
}

}  // namespace

int main() {
  std::string extra;
  for (int i = 0; i < kNames; ++i) extra += "h" + std::to_string(i) + ".signed.test. 3600 IN A 192.0.2.7\n";
  testing::SignedHierarchy zones(extra);
  if (!zones.ready()) {
    std::fprintf(stderr, "knotd did not start\n");
    return 1;
  }
  asio::io_context io;
  std::atomic<int> fetches{0}, nokey_dnskeys{0};
  auto make = [&](bool validate) {
    resolver::ResolverOptions o;
    o.validate_dnssec = validate;
    o.cache_size = 100000;
    o.trust_anchor =
        std::make_shared<const resolver::TrustAnchor>(resolver::TrustAnchor{{zones.root_key().ds()}, {}});
    resolver::NameServer s;
    s.address = asio::ip::make_address("127.0.0.1");
    s.port = zones.port();
    return std::make_unique<Resolver>(io.get_executor(), std::vector<resolver::NameServer>{s}, o,
                                      [&](asio::any_io_executor ex, const resolver::NameServer& ns) {
                                        auto t = std::make_shared<KeyCounter>();
                                        t->inner = resolver::make_channel(ex, ns);
                                        t->count = &fetches;
                                        t->nokey_dnskeys = &nokey_dnskeys;
                                        return std::shared_ptr<resolver::Channel>(t);
                                      });
  };
  std::atomic<bool> failed{false};

  auto plain = make(false);
  run_until_done(io, misses(*plain, 0, 200, &failed));  // warm-up
  double unvalidated = run_until_done(io, misses(*plain, 200, kNames, &failed));

  auto validating = make(true);
  fetches = 0;
  run_until_done(io, misses(*validating, 0, 1, &failed));
  int first = fetches.load();
  fetches = 0;
  run_until_done(io, misses(*validating, 1, 1001, &failed));
  int per_1000 = fetches.load();
  double validated = run_until_done(io, misses(*validating, 1001, kNames, &failed));

  testing::HostileZones hostile(50);
  const double keytrap_answer = attack_ms(io, hostile, "www.trap.", dns::RType::A, false, &failed);
  const double keytrap_dnskey = attack_ms(io, hostile, "www.keytrap.", dns::RType::A, false, &failed);
  const double slow_rsa = attack_ms(io, hostile, "www.slowrsa.", dns::RType::A, true, &failed);
  const double colliding_chain = attack_ms(io, hostile, "many.collide.", dns::RType::TXT, false, &failed);
  const double nsec3_worst =
      attack_ms(io, hostile, testing::HostileZones::long_n3_name(120), dns::RType::A, true, &failed);
  // Root DNSKEY, DS and DNSKEY of test., DS and DNSKEY of signed.test.
  constexpr int kKeySets = 5;
  auto cold = make(true);
  fetches = 0;
  together(io, *cold, 0, 40, "signed.test.");
  int concurrent_cold = fetches.load();

  auto bogus = make(true);
  run_until_done(io, into_bogus_zone(*bogus));
  int bogus_dnskeys = nokey_dnskeys.load();

  if (failed) std::fprintf(stderr, "warning: some lookups failed\n");
  std::printf("unvalidated_miss_us: %.2f\n", unvalidated);
  std::printf("validated_miss_us: %.2f\n", validated);
  std::printf("key_fetches_cold: %d\n", first);
  std::printf("key_fetches_per_1000_misses: %d\n", per_1000);
  std::printf("keytrap_answer_ms: %.2f\n", keytrap_answer);
  std::printf("keytrap_dnskey_ms: %.2f\n", keytrap_dnskey);
  std::printf("slow_rsa_ms: %.2f\n", slow_rsa);
  std::printf("colliding_chain_ms: %.2f\n", colliding_chain);
  std::printf("nsec3_worst_accepted_ms: %.2f\n", nsec3_worst);
  std::printf("key_fetches_40_concurrent_cold: %d\n", concurrent_cold);
  std::printf("key_sets_40_concurrent_cold: %d\n", kKeySets);
  std::printf("dnskey_fetches_per_100_bogus: %d\n", bogus_dnskeys);
  return failed ? 1 : 0;
}
