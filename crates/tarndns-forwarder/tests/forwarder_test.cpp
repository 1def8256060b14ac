// Groups from the configuration, the summary, and how resolve reports every
// outcome of the stub resolver.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "classify.hpp"
#include "fake_resolver.hpp"

namespace tarndns::forwarder {
namespace {

using namespace testing;
using core::Transport;
using resolver::Protocol;

// Captures one call to the resolver factory: the group it was for, the servers it got and the
// options it got.
struct Built {
  std::string group;
  std::vector<resolver::NameServer> servers;
  resolver::ResolverOptions options;
};

// Builds through a factory that records what each group's resolver got.
std::expected<Forwarder, core::TarnDnsError> build(const core::Config& c, std::vector<Built>& built) {
  // The factory appends to `built`, which is taken by reference, so `built` keeps growing across
  // builds until it is cleared. Every resolver it makes answers NoData.
  return Forwarder::from_config(
      c,
      [&built](const std::string& g, std::vector<resolver::NameServer> s,
               const resolver::ResolverOptions& o) -> std::shared_ptr<UpstreamResolver> {
        built.push_back({g, std::move(s), o});
        return std::make_shared<FakeResolver>(returns(no_records(0)));
      });
}

std::string endpoint(const resolver::NameServer& s) {
  return (s.address.is_v6() ? "[" + s.address.to_string() + "]" : s.address.to_string()) + ":" +
         std::to_string(s.port);
}

// Both upstreams fall in the "default" group, so the factory runs once. A UDP upstream gives a UDP
// server and then a TCP server at the same address, and a TCP upstream gives one TCP server.
TEST(FromConfig, UdpUpstreamGivesUdpThenTcpAtItsOwnAddress) {
  core::Config c;
  auto u = upstream("plain", Transport::Udp);
  u.address = core::SocketAddr::parse("192.0.2.1:5353");
  // The test expects the address's own port, 5353, and not this value.
  u.port = 9999;  // not used for plain upstreams
  c.upstream.push_back(u);
  auto t = upstream("stream", Transport::Tcp);
  t.address = core::SocketAddr::parse("[2001:db8::1]:53");
  c.upstream.push_back(t);
  std::vector<Built> built;
  auto f = build(c, built);
  ASSERT_TRUE(f);
  ASSERT_EQ(built.size(), 1u);
  auto& s = built[0].servers;
  // The three servers are the two from the UDP upstream plus the one from the TCP upstream.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].protocol, Protocol::Udp);
  EXPECT_EQ(endpoint(s[0]), "192.0.2.1:5353");
  EXPECT_EQ(s[1].protocol, Protocol::Tcp);
  EXPECT_EQ(endpoint(s[1]), "192.0.2.1:5353");
  EXPECT_EQ(s[2].protocol, Protocol::Tcp);
  EXPECT_EQ(endpoint(s[2]), "[2001:db8::1]:53");
  for (auto& e : s) {
    EXPECT_TRUE(e.trust_negative);
    EXPECT_TRUE(e.tls_name.empty());
  }
  // Upstreams keep their configuration order in the summary, and a plain upstream's endpoint is
  // its address.
  EXPECT_EQ(f->summary()["groups"]["default"].dump(),
            R"([{"encrypted":false,"endpoint":"192.0.2.1:5353","name":"plain","transport":"udp"},)"
            R"({"encrypted":false,"endpoint":"[2001:db8::1]:53","name":"stream","transport":"tcp"}])");
}

// With no port set, DoT and DoQ get 853 and DoH gets 443, while an explicit port wins.
TEST(FromConfig, EncryptedUpstreamsUseBootstrapAddressesAndDefaultPorts) {
  struct Case {
    Transport transport;
    std::optional<std::uint16_t> port;
    Protocol protocol;
    std::uint16_t effective;
    const char* name;
  };
  for (auto k : {Case{Transport::Dot, {}, Protocol::Tls, 853, "dot"},
                 Case{Transport::Doq, {}, Protocol::Quic, 853, "doq"},
                 Case{Transport::Doh, {}, Protocol::Https, 443, "doh"},
                 Case{Transport::Dot, 8853, Protocol::Tls, 8853, "dot"},
                 Case{Transport::Doh, 8443, Protocol::Https, 8443, "doh"}}) {
    core::Config c;
    auto u = upstream("enc", k.transport);
    u.hostname = "dns.example";
    u.port = k.port;
    // Each bootstrap address gives one server, in the listed order, and each server carries the
    // hostname as its TLS name.
    u.bootstrap_ips = {*core::IpAddr::parse("192.0.2.7"), *core::IpAddr::parse("2001:db8::7")};
    c.upstream.push_back(u);
    std::vector<Built> built;
    auto f = build(c, built);
    ASSERT_TRUE(f);
    auto& s = built.at(0).servers;
    ASSERT_EQ(s.size(), 2u);
    for (auto& e : s) {
      EXPECT_EQ(e.protocol, k.protocol);
      EXPECT_EQ(e.port, k.effective);
      EXPECT_EQ(e.tls_name, "dns.example");
    }
    EXPECT_EQ(s[0].address.to_string(), "192.0.2.7");
    EXPECT_EQ(s[1].address.to_string(), "2001:db8::7");
    auto entry = f->summary()["groups"]["default"][0];
    // The summary shows the hostname with the effective port, never a bootstrap address.
    EXPECT_EQ(entry["endpoint"], "dns.example:" + std::to_string(k.effective));
    EXPECT_EQ(entry["encrypted"], true);
    EXPECT_EQ(entry["transport"], k.name);
  }
}

// The build succeeds with an empty server list, and `ResolveReal` below shows what a lookup
// through such a group returns.
TEST(FromConfig, EmptyBootstrapListGivesAGroupWithoutServers) {
  core::Config c;
  auto u = upstream("enc", Transport::Dot);
  u.hostname = "dns.example";
  c.upstream.push_back(u);
  std::vector<Built> built;
  ASSERT_TRUE(build(c, built));
  EXPECT_TRUE(built.at(0).servers.empty());
}

TEST(FromConfig, MissingAddressOrHostnameFails) {
  core::Config c1;
  c1.upstream.push_back(upstream("p", Transport::Tcp));
  core::Config c2;
  c2.upstream.push_back(upstream("e", Transport::Doh));
  std::vector<Built> built;
  auto f1 = build(c1, built);
  ASSERT_FALSE(f1);
  EXPECT_EQ(f1.error().kind(), core::ErrorKind::ConfigInvalid);
  // The error carries exactly one detail line, naming the upstream and the field it lacks.
  EXPECT_EQ(f1.error().details(), std::vector<std::string>{"upstream 'p' missing address"});
  auto f2 = build(c2, built);
  ASSERT_FALSE(f2);
  EXPECT_EQ(f2.error().details(), std::vector<std::string>{"upstream 'e' missing hostname"});
}

TEST(FromConfig, ResolverOptionsComeFromLimitsAndDnssec) {
  core::Config c;
  c.limits.query_timeout_ms = 1500;
  c.limits.cache_size = 777;
  auto u = upstream("p", Transport::Udp);
  u.address = core::SocketAddr::parse("127.0.0.1:53");
  c.upstream.push_back(u);
  // Only the DNSSEC mode changes between the two builds, and it switches only `validate_dnssec`.
  // The other options stay fixed.
  for (auto mode : {core::DnssecMode::Disabled, core::DnssecMode::ValidateWhenPresent}) {
    c.dnssec.mode = mode;
    std::vector<Built> built;
    auto f = build(c, built);
    ASSERT_TRUE(f);
    auto& o = built.at(0).options;
    EXPECT_EQ(o.timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(o.cache_size, 777u);
    EXPECT_EQ(o.validate_dnssec, mode == core::DnssecMode::ValidateWhenPresent);
    EXPECT_EQ(o.attempts, 2u);
    EXPECT_EQ(o.concurrency, 2u);
    EXPECT_TRUE(o.edns);
    EXPECT_TRUE(o.recursion_desired);
    EXPECT_TRUE(o.try_stream_after_datagram_error);
  }
}

// Groups come out in alphabetical order ("alpha" before "zeta"), while upstreams keep their
// configuration order within a group. An unset fallback group shows as null.
TEST(Summary, WholeDocument) {
  core::Config c;
  auto b = upstream("b-first", Transport::Tcp, "zeta");
  b.address = core::SocketAddr::parse("192.0.2.2:53");
  auto a = upstream("a-second", Transport::Dot, "zeta");
  a.hostname = "dot.example";
  auto d = upstream("d", Transport::Udp, "alpha");
  d.address = core::SocketAddr::parse("192.0.2.3:53");
  c.upstream = {b, a, d};
  c.routing.default_group = "zeta";
  std::vector<Built> built;
  auto f = build(c, built);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->summary().dump(),
            R"({"default_group":"zeta","dnssec_mode":"Disabled","fallback_group":null,"groups":{)"
            R"("alpha":[{"encrypted":false,"endpoint":"192.0.2.3:53","name":"d","transport":"udp"}],)"
            R"("zeta":[{"encrypted":false,"endpoint":"192.0.2.2:53","name":"b-first","transport":"tcp"},)"
            R"({"encrypted":true,"endpoint":"dot.example:853","name":"a-second","transport":"dot"}]}})");
  // The same config is rebuilt with a fallback group and validation on. `built` is not cleared, so
  // it now holds records from both builds.
  c.failure.fallback_group = "alpha";
  c.dnssec.mode = core::DnssecMode::ValidateWhenPresent;
  auto g = build(c, built);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->summary()["fallback_group"], "alpha");
  EXPECT_EQ(g->summary()["dnssec_mode"], "ValidateWhenPresent");
  EXPECT_EQ(g->default_group, "zeta");
  EXPECT_EQ(g->fallback_group, "alpha");
}

// The trust anchor is read once for all groups when validating, never otherwise.
TEST(FromConfig, TrustAnchorIsReadOnlyWhenValidating) {
  // The current value is saved so it can be restored at the end of the test.
  const char* old = std::getenv("TARNDNS_TRUST_ANCHOR");
  const std::string saved = old ? old : "";
  const std::string missing = "/nonexistent/tarndns-anchor.key";
  ::setenv("TARNDNS_TRUST_ANCHOR", missing.c_str(), 1);
  core::Config c;
  auto u = upstream("plain", Transport::Udp);
  u.address = core::SocketAddr::parse("192.0.2.1:53");
  c.upstream.push_back(u);
  std::vector<Built> built;
  // With validation disabled, the missing anchor file is never read, so the build succeeds.
  EXPECT_TRUE(build(c, built));  // disabled: the file is never looked at
  c.dnssec.mode = core::DnssecMode::ValidateWhenPresent;
  auto f = build(c, built);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), core::ErrorKind::ConfigInvalid);
  ASSERT_EQ(f.error().details().size(), 1u);
  // The detail names the missing path and carries the system's error text.
  EXPECT_NE(f.error().details()[0].find(missing), std::string::npos) << f.error().details()[0];
  EXPECT_NE(f.error().details()[0].find("No such file or directory"), std::string::npos);

  ::unsetenv("TARNDNS_TRUST_ANCHOR");  // Debian's root.key
  built.clear();
  // With the variable unset, the build reads a default anchor from this machine and must load at
  // least one key.
  ASSERT_TRUE(build(c, built));
  ASSERT_EQ(built.size(), 1u);
  ASSERT_TRUE(built[0].options.trust_anchor);
  EXPECT_FALSE(built[0].options.trust_anchor->dnskeys.empty());
  // The variable is restored only if it was set before the test, and stays unset otherwise.
  if (old) ::setenv("TARNDNS_TRUST_ANCHOR", saved.c_str(), 1);
}

// ---- classification ----------------------------------------------------------

std::string describe(const ResolveResult& r) {
  // Flattens a result into one comparable string: the variant's name on success, or "code|detail"
  // on error. A timeout, for example, gives "TD-QUERY-TIMEOUT|" because its detail is empty.
  if (r) {
    if (std::holds_alternative<NoData>(*r)) return "NoData";
    if (std::holds_alternative<NxDomain>(*r)) return "NxDomain";
    return "Records";
  }
  return std::string(r.error().code()) + "|" + std::string(r.error().detail());
}

// Maps each lookup error to its outcome. NoRecords with rcode 0 is NoData whatever the SOA flag,
// and rcode 3 is NxDomain. Rcodes 2 and 5 mean unavailable, and any other rcode is malformed, with
// the rcode's name in the detail. Timeout and DNSSEC outcomes drop the text.
TEST(Classify, EveryRowOfTheTable) {
  using K = resolver::LookupError::Kind;
  struct Case {
    resolver::LookupError error;
    std::string expected;
  };
  // The "NSEC proof missing; certificate fine" row shows that the DNSSEC check wins when a text
  // holds both kinds of words.
  std::vector<Case> cases = {
      {{K::NoRecords, 0, true, {}}, "NoData"},
      {{K::NoRecords, 0, false, {}}, "NoData"},
      {{K::NoRecords, 3, true, {}}, "NxDomain"},
      {{K::NoRecords, 2, false, {}}, "TD-RESOLVER-UNAVAILABLE|upstream returned SERVFAIL"},
      {{K::NoRecords, 5, false, {}}, "TD-RESOLVER-UNAVAILABLE|upstream refused the query"},
      {{K::NoRecords, 1, false, {}}, "TD-RESPONSE-MALFORMED|unexpected rcode FormErr"},
      {{K::NoRecords, 4, false, {}}, "TD-RESPONSE-MALFORMED|unexpected rcode NotImp"},
      {{K::NoRecords, 6, false, {}}, "TD-RESPONSE-MALFORMED|unexpected rcode YXDomain"},
      {{K::Timeout, 0, false, "request timed out"}, "TD-QUERY-TIMEOUT|"},
      {{K::Other, 0, false, "No connections available"}, "TD-RESOLVER-UNAVAILABLE|No connections available"},
      {{K::Other, 0, false, "protocol not available: DNS-over-TLS"},
       "TD-RESOLVER-UNAVAILABLE|protocol not available: DNS-over-TLS"},
      // Protocol errors by their words, in order: DNSSEC words first, then TLS words.
      {{K::Protocol, 0, false, "dnssec validation failed"}, "TD-DNSSEC-BOGUS|"},
      {{K::Protocol, 0, false, "bad RRSIG over the answer"}, "TD-DNSSEC-BOGUS|"},
      {{K::Protocol, 0, false, "NSEC proof missing; certificate fine"}, "TD-DNSSEC-BOGUS|"},
      {{K::Protocol, 0, false, "invalid peer certificate: UnknownIssuer"},
       "TD-TLS-VALIDATION-FAILED|invalid peer certificate: UnknownIssuer"},
      {{K::Protocol, 0, false, "UnknownIssuer"}, "TD-TLS-VALIDATION-FAILED|UnknownIssuer"},
      {{K::Protocol, 0, false, "TLS alert"}, "TD-TLS-VALIDATION-FAILED|TLS alert"},
      {{K::Protocol, 0, false, "Handshake aborted"}, "TD-TLS-VALIDATION-FAILED|Handshake aborted"},
      {{K::Protocol, 0, false, "malformed response: short label"},
       "TD-RESPONSE-MALFORMED|malformed response: short label"},
  };
  // On a mismatch, the error's display text names the failing row.
  for (auto& c : cases) EXPECT_EQ(describe(classify_lookup_error(c.error)), c.expected) << c.error.display();
}

// A known failure cause settles the outcome before any word matching. The same "insecure" text is
// a TLS failure with the `TlsCertificate` cause but DNSSEC-bogus with `Unknown`.
TEST(Classify, TransportCauseDecidesBeforeWords) {
  using K = resolver::LookupError::Kind;
  using C = resolver::FailureCause;
  // GnuTLS and OpenSSL texts as they come: "insecure" holds "nsec".
  const std::string insecure =
      "certificate verify failed: The certificate uses an insecure algorithm (badcertificate)";
  // This text also holds "insecure", so only its `TlsHandshake` cause keeps it out of the DNSSEC
  // outcome.
  const std::string handshake = "tls handshake with 127.0.0.1:853 failed: insecure renegotiation";
  struct Case {
    resolver::LookupError error;
    std::string expected;
  };
  std::vector<Case> cases = {
      {{K::Protocol, 0, false, insecure, C::TlsCertificate}, "TD-TLS-VALIDATION-FAILED|" + insecure},
      {{K::Protocol, 0, false, handshake, C::TlsHandshake}, "TD-TLS-VALIDATION-FAILED|" + handshake},
      {{K::Protocol, 0, false, "server did not agree to ALPN \"h2\"", C::Alpn},
       "TD-TLS-VALIDATION-FAILED|server did not agree to ALPN \"h2\""},
      {{K::Protocol, 0, false, "validation failed", C::Dnssec}, "TD-DNSSEC-BOGUS|"},
      // Every other known cause is a malformed response, whatever words its
      // text holds (a server picks the content type it names).
      {{K::Protocol, 0, false, "HTTP status 500 from 127.0.0.1:443", C::HttpStatus},
       "TD-RESPONSE-MALFORMED|HTTP status 500 from 127.0.0.1:443"},
      {{K::Protocol, 0, false, "malformed response: bad NSEC3 data", C::MalformedAnswer},
       "TD-RESPONSE-MALFORMED|malformed response: bad NSEC3 data"},
      {{K::Protocol, 0, false, "wrong content type 'application/tls' from 127.0.0.1:443", C::MalformedAnswer},
       "TD-RESPONSE-MALFORMED|wrong content type 'application/tls' from 127.0.0.1:443"},
      {{K::Protocol, 0, false, "HTTP/2 stream reset by 127.0.0.1:443 (error code 2)", C::StreamReset},
       "TD-RESPONSE-MALFORMED|HTTP/2 stream reset by 127.0.0.1:443 (error code 2)"},
      {{K::Protocol, 0, false, "QUIC error from 127.0.0.1:853: ERR_HANDSHAKE_TIMEOUT", C::TransportProtocol},
       "TD-RESPONSE-MALFORMED|QUIC error from 127.0.0.1:853: ERR_HANDSHAKE_TIMEOUT"},
      {{K::Protocol, 0, false, "empty label in name", C::BadQuery},
       "TD-RESPONSE-MALFORMED|empty label in name"},
      // Without a cause the words decide, as for a text alone.
      {{K::Protocol, 0, false, insecure, C::Unknown}, "TD-DNSSEC-BOGUS|"},
      {{K::Timeout, 0, false, "no answer in time", C::Timeout}, "TD-QUERY-TIMEOUT|"},
      {{K::Other, 0, false, "connection refused", C::ConnectionRefused},
       "TD-RESOLVER-UNAVAILABLE|connection refused"},
      // The resolver's own limits: too many lookups in flight, and key
      // fetches that ran out of the lookup's time.
      {{K::Other, 0, false, "too many lookups waiting on upstream servers", C::Overloaded},
       "TD-RESOLVER-UNAVAILABLE|too many lookups waiting on upstream servers"},
      {{K::Timeout, 0, false, "request timed out during dnssec validation: the deadline passed", C::Timeout},
       "TD-QUERY-TIMEOUT|"},
  };
  for (auto& c : cases) EXPECT_EQ(describe(classify_lookup_error(c.error)), c.expected) << c.error.display();
}

// ---- resolve --------------------------------------------------------------------

struct ResolveTest : ::testing::Test {
  // Both groups share this one fake, so `asked()` collects queries from either group. Its default
  // answer is NxDomain (rcode 3), which counts as a success.
  asio::io_context io;
  std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>(returns(no_records(3)));
  std::shared_ptr<Forwarder> f = forwarder_with({{"default", fake}, {"other", fake}});

  // Runs one resolve to completion on the fixture's context. The type defaults to A.
  ResolveResult resolve(std::string name, std::optional<std::string> group,
                        std::uint16_t type = dns::RType::A) {
    return run_until_done(io, f->resolve(std::move(name), std::move(group), dns::RType(type)));
  }
};

// The group lookup fails first, so the fake is never asked.
TEST_F(ResolveTest, UnknownGroupFailsBeforeAnyLookup) {
  auto r = resolve("www.example.test", "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::ResolverUnavailable);
  EXPECT_EQ(r.error().detail(), "no such resolver group 'nope'");
  EXPECT_TRUE(fake->asked().empty());
}

// The first call succeeds and records the name with a trailing dot. After the default group is
// renamed to one that does not exist, no second query is made, so `asked()` still holds one name.
TEST_F(ResolveTest, NameIsMadeFullyQualifiedAndDefaultGroupUsed) {
  EXPECT_TRUE(resolve("www.example.test", std::nullopt));
  f->default_group = "missing";
  auto r = resolve("www.example.test", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "no such resolver group 'missing'");
  EXPECT_EQ(fake->asked(), std::vector<std::string>{"www.example.test."});
}

// The records come back in the order the resolver gave them, with the CNAME first.
TEST_F(ResolveTest, RecordsAreReturnedInOrderWithTheChain) {
  auto cname = *dns::make_cname(*dns::Name::from_text("alias.example.test."), 60, "www.example.test.");
  auto a = *dns::make_a(*dns::Name::from_text("www.example.test."), 60, "192.0.2.10");
  fake->set(returns(std::vector<dns::Record>{cname, a}));
  auto r = resolve("alias.example.test", "other");
  ASSERT_TRUE(r);
  auto& recs = std::get<Records>(*r).records;
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].type(), dns::RType::CNAME);
  EXPECT_EQ(recs[1].type(), dns::RType::A);
}

TEST_F(ResolveTest, NegativeAnswersAndErrors) {
  fake->set(returns(no_records(3)));
  EXPECT_EQ(describe(resolve("x.test", "default")), "NxDomain");
  fake->set(returns(no_records(0)));
  // Type 65535 reaches the resolver unchanged.
  EXPECT_EQ(describe(resolve("x.test", "default", 65535)), "NoData");  // any type, unknown ones too
  fake->set(returns(failure(resolver::LookupError::Kind::Timeout, "request timed out")));
  EXPECT_EQ(describe(resolve("x.test", "default")), "TD-QUERY-TIMEOUT|");
}

// After the dot is appended, "a..b." has an empty label and fails to parse. The error is built
// with the `BadQuery` cause, which classifies as malformed, before any lookup runs.
TEST_F(ResolveTest, NameThatCannotBecomeADnsNameIsAProtocolError) {
  auto r = resolve("a..b", "default");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::ResponseMalformed);
  EXPECT_TRUE(fake->asked().empty());
}

// Uses the real stub resolver on `io`. A DoT upstream with no bootstrap addresses leaves the group
// without servers, and the resolver's "No connections available" maps to unavailable.
TEST(ResolveReal, GroupWithoutServersIsUnavailable) {
  asio::io_context io;
  core::Config c;
  auto u = upstream("enc", Transport::Dot);
  u.hostname = "dns.example";
  c.upstream.push_back(u);
  auto f = Forwarder::from_config(c, io.get_executor());
  ASSERT_TRUE(f);
  auto r = run_until_done(io, f->resolve("www.example.test", "default", dns::RType(dns::RType::A)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::ErrorKind::ResolverUnavailable);
  EXPECT_EQ(r.error().detail(), "No connections available");
}

}  // namespace
}  // namespace tarndns::forwarder
