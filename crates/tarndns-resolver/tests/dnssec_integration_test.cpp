// The validating resolver against knotd serving a signed hierarchy made at
// test time: secure, insecure and bogus answers, the key cache, and what
// one lookup may spend on its chain of trust.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "dnssec/budget.hpp"
#include "resolver_test_support.hpp"
#include "tarndns/testing/signed_hierarchy.hpp"

namespace tarndns::resolver {
namespace {

using namespace testing;

// Counts the queries by type, may hold back the answers to DNSKEY and DS
// queries (a slow server, up to the query's deadline) and may rewrite each
// answer on its way back.
struct Tap {
  std::mutex mutex;
  std::map<std::uint16_t, int> queries;
  std::function<void(dns::Message&)> rewrite;
  std::chrono::milliseconds key_delay{0};

  int count(std::uint16_t type) {
    std::lock_guard lock(mutex);
    return queries[type];
  }
};

class TapChannel final : public Channel {
 public:
  TapChannel(std::shared_ptr<Channel> inner, std::shared_ptr<Tap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}
  asio::awaitable<std::expected<Wire, ChannelError>> exchange(Wire query,
                                                              Clock::time_point deadline) override {
    auto q = dns::decode_message(query);
    std::function<void(dns::Message&)> rewrite;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(tap_->mutex);
      if (q && !q->questions.empty()) {
        const auto type = q->questions.front().type;
        ++tap_->queries[type.value];
        if (type == dns::RType::DNSKEY || type == dns::RType::DS) delay = tap_->key_delay;
      }
      rewrite = tap_->rewrite;
    }
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::min(Clock::now() + delay, deadline));
      co_await t.async_wait(asio::use_awaitable);
      if (Clock::now() >= deadline)
        co_return std::unexpected(ChannelError{ChannelError::Kind::Timeout, "request timed out"});
    }
    auto reply = co_await inner_->exchange(std::move(query), deadline);
    if (reply && rewrite) {
      auto m = dns::decode_message(*reply);
      if (m) {
        rewrite(*m);
        reply = *dns::encode_message(*m);
      }
    }
    co_return reply;
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<Channel> inner_;
  std::shared_ptr<Tap> tap_;
};

class SignedZones : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zones_ = new SignedHierarchy(); }
  static void TearDownTestSuite() {
    delete zones_;
    zones_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(zones_->ready()) << "knotd did not come up"; }

  std::unique_ptr<Resolver> make(std::size_t cache_size = 0, std::optional<TrustAnchor> anchor = std::nullopt,
                                 std::chrono::nanoseconds timeout = 2s,
                                 std::function<Clock::time_point()> now = {},
                                 const SignedHierarchy* zones = nullptr) {
    if (!zones) zones = zones_;
    ResolverOptions o;
    o.timeout = timeout;
    o.now = std::move(now);
    o.cache_size = cache_size;
    o.validate_dnssec = true;
    if (!anchor) anchor = TrustAnchor{{zones->root_key().ds()}, {}};
    o.trust_anchor = std::make_shared<const TrustAnchor>(*anchor);
    auto tap = tap_;
    return std::make_unique<Resolver>(
        io.get_executor(), std::vector<NameServer>{server("127.0.0.1", Protocol::Udp, zones->port())}, o,
        [tap](asio::any_io_executor ex, const NameServer& s) -> std::shared_ptr<Channel> {
          return std::make_shared<TapChannel>(make_channel(ex, s), tap);
        });
  }
  LookupResult lookup(Resolver& r, std::string_view n, std::uint16_t type = dns::RType::A) {
    return run_until_done(io, r.lookup(name(n), dns::RType(type)));
  }
  void rewrite(std::function<void(dns::Message&)> f) {
    std::lock_guard lock(tap_->mutex);
    tap_->rewrite = std::move(f);
  }
  static bool asks(const dns::Message& m, std::string_view n) {
    return !m.questions.empty() && m.questions.front().name == name(n);
  }
  void delay_keys(std::chrono::milliseconds d) {
    std::lock_guard lock(tap_->mutex);
    tap_->key_delay = d;
  }
  int key_queries() { return tap_->count(dns::RType::DNSKEY) + tap_->count(dns::RType::DS); }
  static std::vector<std::uint16_t> types(const LookupResult& r) {
    std::vector<std::uint16_t> out;
    for (auto& rec : *r) out.push_back(rec.type().value);
    return out;
  }

  asio::io_context io;
  std::shared_ptr<Tap> tap_ = std::make_shared<Tap>();
  static inline SignedHierarchy* zones_ = nullptr;
};

TEST_F(SignedZones, SecureAndInsecureAnswersComeThroughWithoutDnssecRecords) {
  auto r = make();
  struct Row {
    const char* name;
    std::uint16_t type;
    std::vector<std::uint16_t> types;
  };
  const Row rows[] = {
      {"www.signed.test.", dns::RType::A, {dns::RType::A}},
      {"www.unsigned.test.", dns::RType::A, {dns::RType::A}},      // insecure delegation
      {"www.oddds.test.", dns::RType::A, {dns::RType::A}},         // DS with an unsupported digest only
      {"www.oddalg.test.", dns::RType::A, {dns::RType::A}},        // DS with an unsupported algorithm only
      {"alias.signed.test.", dns::RType::A, {dns::RType::CNAME}},  // knotd does not follow it out of the zone
      {"alias2.signed.test.", dns::RType::A, {dns::RType::CNAME, dns::RType::A}},
      {"www.dn.signed.test.", dns::RType::A, {39 /* DNAME */, dns::RType::CNAME, dns::RType::A}},
      {"a.b.wild.signed.test.", dns::RType::TXT, {dns::RType::TXT}},  // wildcard with its proof
      {"ns.test.", dns::RType::A, {dns::RType::A}},                   // NSEC3 zone
      {"signed.test.", dns::RType::DNSKEY, {dns::RType::DNSKEY}},     // asked for by type
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = lookup(*r, row.name, row.type);
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(types(res), row.types);
  }
}

TEST_F(SignedZones, ProvenNegativeAnswersKeepTheirRcode) {
  auto r = make();
  struct Row {
    const char* name;
    std::uint16_t type;
    std::uint16_t rcode;
  };
  const Row rows[] = {
      {"nope.signed.test.", dns::RType::A, 3},    // NSEC name + wildcard denial
      {"www.signed.test.", dns::RType::AAAA, 0},  // NSEC bitmap
      {"nope.test.", dns::RType::A, 3},           // NSEC3 closest encloser
      {"ns.test.", dns::RType::AAAA, 0},          // NSEC3 bitmap
      {"nope.unsigned.test.", dns::RType::A, 3},  // unsigned zone: as it came
      {"www.unsigned.test.", dns::RType::MX, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = lookup(*r, row.name, row.type);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, LookupError::Kind::NoRecords) << res.error().display();
    EXPECT_EQ(res.error().rcode, row.rcode);
  }
}

TEST_F(SignedZones, BogusAnswersFailNamingDnssecAndTheReason) {
  auto r = make(1000);
  struct Row {
    const char* name;
    const char* reason;
  };
  const Row rows[] = {
      {"www.nokey.test.", "no DNSKEY of nokey.test. matches its DS"},
      {"www.badsig.test.", "bad RRSIG over A"},
      {"www.expired.test.", "expired"},
      {"nope.expired.test.", "expired"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = lookup(*r, row.name);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, LookupError::Kind::Protocol);
    EXPECT_NE(res.error().text.find("dnssec"), std::string::npos) << res.error().text;
    EXPECT_NE(res.error().text.find(row.reason), std::string::npos) << res.error().text;
  }
  // A bogus answer never enters the answer cache: it is asked for again.
  const int a = tap_->count(dns::RType::A);
  EXPECT_FALSE(lookup(*r, "www.badsig.test."));
  EXPECT_EQ(tap_->count(dns::RType::A), a + 1);
}

TEST_F(SignedZones, TamperedAndStrippedAnswersAreBogus) {
  auto r = make();
  struct Row {
    const char* what;
    const char* name;
    std::uint16_t type;
    std::function<void(dns::Message&)> rewrite;
    const char* reason;
  };
  auto strip = [](dns::Message& m) {
    auto drop = [](std::vector<dns::Record>& v) {
      std::erase_if(v, [](auto& x) { return x.type() == dns::RType::RRSIG; });
    };
    if (!m.questions.empty() &&
        (m.questions.front().type == dns::RType::DNSKEY || m.questions.front().type == dns::RType::DS))
      return;
    drop(m.answers);
    drop(m.authority);
  };
  auto forge = [](dns::Message& m) {
    for (auto& a : m.answers)
      if (a.type() == dns::RType::A) a = a_record("www.signed.test.", a.ttl(), "203.0.113.66");
  };
  auto no_nsec = [](dns::Message& m) {
    std::erase_if(m.authority, [](auto& x) { return x.type() == dns::RType::NSEC || x.type() == 50; });
  };
  const Row rows[] = {
      {"signatures stripped", "www.signed.test.", dns::RType::A, strip,
       "missing RRSIG over A in signed zone signed.test."},
      {"negative proof stripped", "nope.signed.test.", dns::RType::A, strip, "without signed NSEC proof"},
      {"forged address", "www.signed.test.", dns::RType::A, forge, "bad RRSIG over A"},
      {"NXDOMAIN without NSEC", "nope.signed.test.", dns::RType::A, no_nsec,
       "NXDOMAIN without NSEC or NSEC3 proof"},
      {"NODATA without NSEC3", "ns.test.", dns::RType::AAAA, no_nsec, "NODATA without NSEC or NSEC3 proof"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      std::lock_guard lock(tap_->mutex);
      tap_->rewrite = row.rewrite;
    }
    auto res = lookup(*r, row.name, row.type);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, LookupError::Kind::Protocol);
    EXPECT_NE(res.error().text.find("dnssec"), std::string::npos) << res.error().text;
    EXPECT_NE(res.error().text.find(row.reason), std::string::npos) << res.error().text;
  }
}

TEST_F(SignedZones, ACnameChainIsJudgedLinkByLink) {
  auto r = make();
  // A recursive upstream would add the target's records: unsigned ones from
  // the unsigned zone pass, unsigned ones from a signed zone do not.
  struct Row {
    const char* name;
    std::function<void(dns::Message&)> rewrite;
    bool secure_or_insecure;
    const char* reason = "";
  };
  auto add_unsigned = [](dns::Message& m) {
    if (!m.answers.empty() && m.answers.front().type() == dns::RType::CNAME)
      m.answers.push_back(a_record("www.unsigned.test.", 300, "192.0.2.2"));
  };
  auto strip_target_sig = [](dns::Message& m) {
    std::erase_if(m.answers, [](auto& x) {
      return x.type() == dns::RType::RRSIG && x.owner() == name("www.signed.test.");
    });
  };
  // The unsigned CNAME a DNAME synthesises must be the one it implies.
  auto redirect = [](dns::Message& m) {
    for (auto& a : m.answers)
      if (a.type() == dns::RType::CNAME) a = *dns::make_cname(a.owner(), a.ttl(), "www.unsigned.test.");
    std::erase_if(m.answers, [](auto& x) { return x.owner() == name("www.signed.test."); });
    m.answers.push_back(a_record("www.unsigned.test.", 300, "192.0.2.2"));
  };
  const Row rows[] = {{"alias.signed.test.", add_unsigned, true},
                      {"alias2.signed.test.", strip_target_sig, false, "missing RRSIG over A in signed zone"},
                      // Below the DNAME nothing can be proven either way.
                      {"www.dn.signed.test.", redirect, false, "dnssec validation failed"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(tap_->mutex);
      tap_->rewrite = row.rewrite;
    }
    auto res = lookup(*r, row.name);
    ASSERT_EQ(res.has_value(), row.secure_or_insecure) << (res ? "" : res.error().text);
    if (res)
      EXPECT_EQ(types(res), (std::vector<std::uint16_t>{dns::RType::CNAME, dns::RType::A}));
    else
      EXPECT_NE(res.error().text.find(row.reason), std::string::npos) << res.error().text;
  }
}

TEST_F(SignedZones, AChainIsFollowedByOwnerNamesInWhateverOrderItCame) {
  auto r = make();
  // The target's RRset first, then the CNAME: as valid as chain order, and
  // handed out in chain order.
  rewrite([](dns::Message& m) {
    if (asks(m, "alias2.signed.test.")) std::reverse(m.answers.begin(), m.answers.end());
  });
  auto res = lookup(*r, "alias2.signed.test.");
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(types(res), (std::vector<std::uint16_t>{dns::RType::CNAME, dns::RType::A}));
  // Through a DNAME, with the section reversed too.
  rewrite([](dns::Message& m) {
    if (asks(m, "www.dn.signed.test.")) std::reverse(m.answers.begin(), m.answers.end());
  });
  res = lookup(*r, "www.dn.signed.test.");
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(types(res), (std::vector<std::uint16_t>{39 /* DNAME */, dns::RType::CNAME, dns::RType::A}));
}

TEST_F(SignedZones, AValidatedRecordLivesNoLongerThanItsSignatureSays) {
  auto r = make(1000);
  constexpr std::uint32_t kInflated = 0x7fffffff;
  rewrite([](dns::Message& m) {
    if (!asks(m, "www.signed.test.")) return;
    for (auto& a : m.answers)
      if (a.type() == dns::RType::A) a.set_ttl(kInflated);
  });
  auto res = lookup(*r, "www.signed.test.");
  ASSERT_TRUE(res) << res.error().display();
  ASSERT_EQ(res->size(), 1u);
  EXPECT_EQ(res->front().ttl(), 300u);  // the signature's original TTL
  // The cache keeps what was handed out.
  const int a = tap_->count(dns::RType::A);
  res = lookup(*r, "www.signed.test.");
  ASSERT_TRUE(res);
  EXPECT_EQ(tap_->count(dns::RType::A), a);
  EXPECT_LE(res->front().ttl(), 300u);
  // An unsigned record keeps the TTL it came with.
  rewrite([](dns::Message& m) {
    for (auto& x : m.answers)
      if (x.type() == dns::RType::A && x.owner() == name("www.unsigned.test.")) x.set_ttl(86400);
  });
  res = lookup(*r, "www.unsigned.test.");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->front().ttl(), 86400u);
}

TEST_F(SignedZones, AnExpansionOfAFartherWildcardIsBogus) {
  // wc.signed.test. and its child sub.wc.signed.test. both have a wildcard.
  SignedHierarchy zones(
      "*.wc.signed.test. 300 IN TXT \"far\"\n"
      "sub.wc.signed.test. 300 IN A 192.0.2.9\n"
      "*.sub.wc.signed.test. 300 IN TXT \"near\"\n");
  ASSERT_TRUE(zones.ready());
  auto r = make(0, std::nullopt, 2s, {}, &zones);
  ASSERT_TRUE(lookup(*r, "a.sub.wc.signed.test.", dns::RType::TXT));
  // The far wildcard's expansion, as a server would give it for b.wc.
  std::vector<dns::Record> far;
  rewrite([&](dns::Message& m) {
    if (asks(m, "b.wc.signed.test.")) far = m.answers;
  });
  ASSERT_TRUE(lookup(*r, "b.wc.signed.test.", dns::RType::TXT));
  ASSERT_FALSE(far.empty());
  // Handed out for a.sub.wc instead of the near one's, with the real proof.
  rewrite([&](dns::Message& m) {
    if (!asks(m, "a.sub.wc.signed.test.")) return;
    m.answers.clear();
    for (const auto& x : far)
      m.answers.emplace_back(name("a.sub.wc.signed.test."), x.type(), x.rclass(), x.ttl(),
                             std::vector<std::uint8_t>(x.rdata().begin(), x.rdata().end()));
  });
  auto res = lookup(*r, "a.sub.wc.signed.test.", dns::RType::TXT);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, LookupError::Kind::Protocol);
  EXPECT_NE(res.error().text.find("although the NSEC shows sub.wc.signed.test. exists"), std::string::npos)
      << res.error().text;
}

TEST_F(SignedZones, AnAnchorThatNamesNoRootKeyMakesEverythingBogus) {
  SigningKey stranger(".");
  auto r = make(0, TrustAnchor{{}, {stranger.dnskey()}});
  auto res = lookup(*r, "www.unsigned.test.");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().text.find("no root DNSKEY matches the trust anchor"), std::string::npos)
      << res.error().text;
  // The DNSKEY form of the right anchor works.
  auto good = make(0, TrustAnchor{{}, {zones_->root_key().dnskey()}});
  EXPECT_TRUE(lookup(*good, "www.signed.test."));
}

TEST_F(SignedZones, KeysAndCutVerdictsAreFetchedOncePerZone) {
  auto r = make(1000);
  ASSERT_TRUE(lookup(*r, "www.signed.test."));
  ASSERT_TRUE(lookup(*r, "www.unsigned.test."));
  const int dnskey = tap_->count(dns::RType::DNSKEY), ds = tap_->count(dns::RType::DS);
  EXPECT_EQ(dnskey, 3);  // root, test., signed.test.
  for (int i = 0; i < 20; ++i) {
    auto n = "n" + std::to_string(i);
    EXPECT_FALSE(lookup(*r, n + ".signed.test."));                                       // NXDOMAIN, proven
    auto nodata = lookup(*r, "www.signed.test.", static_cast<std::uint16_t>(1000 + i));  // a type it lacks
    EXPECT_TRUE(!nodata && nodata.error().kind == LookupError::Kind::NoRecords);
    EXPECT_FALSE(lookup(*r, n + ".unsigned.test."));  // NXDOMAIN, insecure
  }
  EXPECT_EQ(tap_->count(dns::RType::DNSKEY), dnskey);
  EXPECT_EQ(tap_->count(dns::RType::DS), ds);
  // Validated answers are cached: asking again sends nothing.
  const int a = tap_->count(dns::RType::A);
  ASSERT_TRUE(lookup(*r, "www.signed.test."));
  EXPECT_EQ(tap_->count(dns::RType::A), a);
}

TEST_F(SignedZones, KeysAreKeptForTheirTtlButNeverPastTheirSignatures) {
  // A steady clock the test moves; signature windows still follow the wall clock.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto base = Clock::now();
  ResolverOptions o;
  o.validate_dnssec = true;
  o.cache_size = 0;
  o.now = [offset, base] { return base + std::chrono::seconds(offset->load()); };
  o.trust_anchor = std::make_shared<const TrustAnchor>(TrustAnchor{{zones_->root_key().ds()}, {}});
  auto tap = tap_;
  Resolver r(io.get_executor(), {server("127.0.0.1", Protocol::Udp, zones_->port())}, o,
             [tap](asio::any_io_executor ex, const NameServer& s) -> std::shared_ptr<Channel> {
               return std::make_shared<TapChannel>(make_channel(ex, s), tap);
             });
  auto dnskeys_after = [&](std::int64_t seconds) {
    offset->store(seconds);
    auto res = run_until_done(io, r.lookup(name("www.short.test."), dns::RType(dns::RType::A)));
    EXPECT_TRUE(res) << res.error().display();
    return tap_->count(dns::RType::DNSKEY);
  };
  EXPECT_EQ(dnskeys_after(0), 3);     // root, test., short.test.
  EXPECT_EQ(dnskeys_after(300), 3);   // all still cached
  EXPECT_EQ(dnskeys_after(900), 4);   // short.test.'s signatures end within 600 s: asked again
  EXPECT_EQ(dnskeys_after(3700), 7);  // the TTL (3600 s) of every key set has run out
}

TEST_F(SignedZones, QueriesCarryDoAndCd) {
  std::atomic<bool> seen{false};
  auto r = make();
  {
    std::lock_guard lock(tap_->mutex);
    tap_->rewrite = [&](dns::Message&) { seen = true; };
  }
  // Queries are checked on the way out through a second tap on the wire.
  struct Shape : Channel {
    std::shared_ptr<Channel> inner;
    std::atomic<int> with_do_cd{0}, total{0};
    asio::awaitable<std::expected<Wire, ChannelError>> exchange(Wire q, Clock::time_point d) override {
      auto m = dns::decode_message(q);
      ++total;
      if (m && m->header.cd && m->edns && m->edns->dnssec_ok && !m->header.ad) ++with_do_cd;
      co_return co_await inner->exchange(std::move(q), d);
    }
    void close() override {}
  };
  auto shape = std::make_shared<Shape>();
  ResolverOptions o;
  o.validate_dnssec = true;
  o.cache_size = 0;
  o.trust_anchor = std::make_shared<const TrustAnchor>(TrustAnchor{{zones_->root_key().ds()}, {}});
  Resolver checked(io.get_executor(), {server("127.0.0.1", Protocol::Udp, zones_->port())}, o,
                   [shape](asio::any_io_executor ex, const NameServer& s) -> std::shared_ptr<Channel> {
                     shape->inner = make_channel(ex, s);
                     return shape;
                   });
  ASSERT_TRUE(run_until_done(io, checked.lookup(name("www.signed.test."), dns::RType(dns::RType::A))));
  EXPECT_GT(shape->total.load(), 1);
  EXPECT_EQ(shape->with_do_cd.load(), shape->total.load());
}

// Signatures and denial records stripped from every answer but the DNSKEY
// and DS ones: the data of a signed zone comes unsigned, and the validator
// must walk down from the root, one DS query per label.
void strip_all_but_keys(dns::Message& m) {
  if (!m.questions.empty() &&
      (m.questions.front().type == dns::RType::DNSKEY || m.questions.front().type == dns::RType::DS))
    return;
  for (auto* section : {&m.answers, &m.authority})
    std::erase_if(*section, [](auto& x) {
      return x.type() == dns::RType::RRSIG || x.type() == dns::RType::NSEC || x.type() == 50;
    });
}

std::string deep_name(int labels, std::string_view zone) {
  std::string n;
  for (int i = 0; i < labels; ++i) n += "d.";
  return n + std::string(zone);
}

TEST_F(SignedZones, SlowKeyRepliesCannotStretchALookupPastItsTimeout) {
  // Each key fetch alone fits in the timeout, but not all of them together.
  struct Row {
    const char* what;
    std::string name;
    std::chrono::milliseconds delay;
    std::function<void(dns::Message&)> rewrite;
  };
  const Row rows[] = {
      {"every key reply slow", "www.signed.test.", 300ms, {}},
      {"a deep name under a slow DS path", deep_name(20, "signed.test."), 120ms, strip_all_but_keys},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto timeout = 1s;
    auto r = make(0, std::nullopt, timeout);
    delay_keys(row.delay);
    rewrite(row.rewrite);
    const auto start = Clock::now();
    auto res = lookup(*r, row.name);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, LookupError::Kind::Timeout) << res.error().display();
    EXPECT_LT(took, timeout + 1500ms);
    // Running out of time is no verdict on the zone: with fast replies the
    // same resolver gets its answer.
    delay_keys(0ms);
    rewrite({});
    EXPECT_TRUE(lookup(*r, "www.signed.test."));
  }
}

TEST_F(SignedZones, ALookupMakesABoundedNumberOfKeyFetches) {
  auto r = make();
  rewrite(strip_all_but_keys);
  const int before = key_queries();
  auto res = lookup(*r, deep_name(60, "signed.test."));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, LookupError::Kind::Protocol);
  EXPECT_EQ(res.error().cause, FailureCause::Dnssec);
  EXPECT_NE(res.error().text.find("too many DNSKEY and DS fetches"), std::string::npos) << res.error().text;
  EXPECT_LE(key_queries() - before, static_cast<int>(dnssec::Budget::kMaxKeyFetches));
  // The next lookup has a budget of its own.
  rewrite({});
  EXPECT_TRUE(lookup(*r, "www.signed.test."));
}

TEST_F(SignedZones, ConcurrentColdLookupsInOneZoneFetchEachKeySetOnce) {
  auto r = make();
  std::vector<asio::awaitable<LookupResult>> lookups;
  for (int i = 0; i < 40; ++i)
    lookups.push_back(r->lookup(name("c" + std::to_string(i) + ".signed.test."), dns::RType(dns::RType::A)));
  auto results = run_all_until_done(io, std::move(lookups));
  for (const auto& res : results) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, LookupError::Kind::NoRecords) << res.error().display();  // proven NXDOMAIN
  }
  EXPECT_EQ(tap_->count(dns::RType::DNSKEY), 3);  // root, test., signed.test.
  EXPECT_EQ(tap_->count(dns::RType::DS), 2);      // test., signed.test.
}

TEST_F(SignedZones, AZoneWhoseKeysFailIsRememberedAsBogusForAMinute) {
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto base = Clock::now();
  auto r = make(0, std::nullopt, 2s, [offset, base] { return base + std::chrono::seconds(offset->load()); });
  for (int i = 0; i < 100; ++i) {
    auto res = lookup(*r, "n" + std::to_string(i) + ".nokey.test.");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().cause, FailureCause::Dnssec);
    EXPECT_NE(res.error().text.find("no DNSKEY of nokey.test. matches its DS"), std::string::npos)
        << res.error().text;
  }
  EXPECT_EQ(tap_->count(dns::RType::DNSKEY), 3);  // root, test., nokey.test. once
  offset->store(61);
  EXPECT_FALSE(lookup(*r, "www.nokey.test."));
  EXPECT_EQ(tap_->count(dns::RType::DNSKEY), 4);  // judged again after a minute
}

TEST_F(SignedZones, KeyTtlsWithTheTopBitSetCountAsZero) {
  auto r = make();
  rewrite([](dns::Message& m) {
    if (m.questions.empty() || !(m.questions.front().type == dns::RType::DNSKEY) ||
        !(m.questions.front().name == name("signed.test.")))
      return;
    for (auto& a : m.answers) a.set_ttl(0x80000000u);
  });
  ASSERT_TRUE(lookup(*r, "www.signed.test."));
  EXPECT_EQ(tap_->count(dns::RType::DNSKEY), 3);
  ASSERT_TRUE(lookup(*r, "www.signed.test."));
  EXPECT_EQ(tap_->count(dns::RType::DNSKEY), 4);  // signed.test.'s keys were not kept
}

}  // namespace
}  // namespace tarndns::resolver
