/*
 * Tests the policy engine's two decision points through small tables. The pre-resolve pass turns a
 * query name into a local answer, a block or a forward route. The post-resolve pass vets an
 * upstream answer for blocked or unreadable CNAME and service targets and for rebinding addresses.
 * build assembles an engine from an EngineSetup the same way for every test. The show overloads
 * flatten each decision variant into one line, so a case compares the whole outcome: matched rule,
 * source label, match kind and block response. order_setup and answer_setup are shared fixtures
 * whose names are chosen so each case lands in one branch.
 */
#include "tarndns/policy/engine.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_records.hpp"

namespace tarndns::policy {
namespace {

using blocking::MatchKind;
using core::BlockResponse;
using core::RebindingMode;
using testing::a;
using testing::aaaa;
using testing::cname;
using testing::svcb;
using Answer = std::vector<dns::Record>;

// Describes one engine: rule lists for the block and allow sets, local zones, split routes, and
// the rebinding and cloaking settings. Tests that leave a field alone run under its default:
// BlockObvious rebinding, cloaking on and an NXDOMAIN block response.
struct EngineSetup {
  std::vector<std::pair<MatchKind, std::string>> block;
  std::vector<std::pair<MatchKind, std::string>> allow;
  std::vector<core::LocalZoneConfig> zones;
  std::vector<core::SplitRule> split;
  RebindingMode mode = RebindingMode::BlockObvious;
  std::vector<std::string> rebinding_allow;
  bool cname_cloaking = true;
  BlockResponse block_response = BlockResponse::Nxdomain;
};

// Built the way the daemon's start-up builds it, shared read-only.
std::shared_ptr<const PolicyEngine> build(const EngineSetup& s) {
  // Each insert must report Inserted, so a duplicate or rejected rule in a fixture fails the test
  // instead of quietly shrinking the set. The source labels test:block and test:allow are what
  // show prints as the rule source.
  blocking::RuleSet block, allow;
  for (const auto& [kind, name] : s.block)
    EXPECT_EQ(block.insert_kind(kind, name, "test:block"), blocking::InsertOutcome::Inserted);
  for (const auto& [kind, name] : s.allow)
    EXPECT_EQ(allow.insert_kind(kind, name, "test:allow"), blocking::InsertOutcome::Inserted);
  // Zones, split table and rebinding policy each come back as a value or an error, and all three
  // must hold values before they are moved into Parts below.
  auto zones = LocalZones::from_config(s.zones);
  auto split = SplitTable::from_config(s.split);
  auto rebinding = RebindingPolicy::make(s.mode, s.rebinding_allow);
  EXPECT_TRUE(zones && split && rebinding);
  // The engine is handed out as a shared pointer to const, so tests can only call its const
  // decision methods, as concurrent readers would.
  return std::make_shared<const PolicyEngine>(PolicyEngine::Parts{
      .split_table = std::move(*split),
      .rebinding = std::move(*rebinding),
      .block = std::move(block),
      .allow = std::move(allow),
      .local_zones = std::move(*zones),
      .cname_cloaking = s.cname_cloaking,
      .block_response = s.block_response,
  });
}

// One line per decision, so tables can compare whole outcomes.
std::string show(const PreResolveDecision& d) {
  // Tries each decision variant in turn. Local records list their rdata after the word local, so a
  // name with no records of the asked type prints just 'local'.
  if (const auto* local = d.get<PreResolveDecision::LocalRecords>()) {
    std::string out = "local";
    for (const auto& r : local->records) out += " " + r.rdata_text();
    return out;
  }
  if (d.is<PreResolveDecision::LocalNxDomain>()) return "local-nxdomain";
  // A block prints the matched rule, its source label, the match kind cast to an integer and the
  // configured response name. The tables below pin the integers: Exact is 0, Suffix is 1 and
  // Wildcard is 2.
  if (const auto* b = d.get<PreResolveDecision::Blocked>())
    return "blocked " + b->matched.rule + " " + b->matched.source + " " +
           std::to_string(static_cast<int>(b->matched.kind)) + " " +
           std::string(core::display_name(b->block_response));
  // Anything not local or blocked is read as Forward. A missing group prints '-', and the internal
  // and split flags add words only when set; 'forward corp internal split' is a split route to the
  // internal group corp.
  const auto* f = d.get<PreResolveDecision::Forward>();
  return "forward " + f->group.value_or("-") + (f->internal ? " internal" : "") +
         (f->from_split ? " split" : "");
}

// A finding has three kinds. Anything not cloaked and not a rebind address is read as an invalid
// target, printed with its target text exactly as received.
std::string show(const AnswerFinding& f) {
  if (const auto* c = f.get<AnswerFinding::CnameCloaked>())
    return "cloaked " + c->target + " by " + c->matched.rule;
  if (const auto* r = f.get<AnswerFinding::RebindAddress>())
    return "rebind " + r->addr.to_string() + " " + std::string(address_class_text(r->address_class));
  return "invalid-target " + f.get<AnswerFinding::CnameTargetInvalid>()->target;
}

// Pass and warn carry no block response, so only Blocked appends the configured response name
// after the finding.
std::string show(const PostResolveDecision& d) {
  if (d.is<PostResolveDecision::Pass>()) return "pass";
  if (const auto* w = d.get<PostResolveDecision::PassWithWarning>()) return "warn " + show(w->finding);
  const auto* b = d.get<PostResolveDecision::Blocked>();
  return "blocked " + show(b->finding) + " " + std::string(core::display_name(b->block_response));
}

// Fixture for precedence. home.example is both a local zone and a blocked suffix, and
// ads.example.com is both a blocked suffix and a split route. The corp.example route has one
// blocked and one allowed subtree, so each case exercises one ordering rule.
EngineSetup order_setup() {
  EngineSetup s;
  s.block = {{MatchKind::Suffix, "home.example"},
             {MatchKind::Suffix, "ads.example.com"},
             {MatchKind::Exact, "exact.example.com"},
             {MatchKind::Wildcard, "wild.example.com"},
             {MatchKind::Suffix, "blocked.corp.example"}};
  s.allow = {{MatchKind::Suffix, "good.ads.example.com"},
             {MatchKind::Suffix, "friendly.example"},
             {MatchKind::Suffix, "ok.corp.example"}};
  // An authoritative local zone with one A record at nas. The fields are zone name, authoritative
  // flag and records, each given as owner, type, value and TTL.
  s.zones = {core::LocalZoneConfig{"home.example", true, {{"nas", "A", "192.168.1.10", 300}}}};
  // Split rules are name, group and the flag that show reports as internal; corp is internal and
  // adsgroup is not.
  s.split = {{"corp.example", "corp", true}, {"ads.example.com", "adsgroup", false}};
  // Refused instead of the default NXDOMAIN, so every blocked line shows the response actually
  // comes from the configuration.
  s.block_response = BlockResponse::Refused;
  return s;
}

TEST(PreResolve, LocalOverBlockOverSplit) {
  const auto engine = build(order_setup());
  // A is the asked type for every row; the local zone answers below depend on it.
  const dns::RType A{dns::RType::A};
  struct Case {
    const char* name;
    const char* expected;
    bool allow_override;
  };
  // Exact blocks only the name itself and Wildcard only names below it, which is why
  // a.exact.example.com and wild.example.com fall through to the default route. home.example is
  // inside its authoritative zone but has no apex records, so it gets NXDOMAIN instead of a block.
  const std::vector<Case> cases = {
      // local zones win over the block set
      {"nas.home.example", "local 192.168.1.10", false},
      {"missing.home.example", "local-nxdomain", false},
      {"home.example", "local-nxdomain", false},
      // the block set, each rule kind, with the configured block response
      {"ads.example.com", "blocked ads.example.com test:block 1 Refused", false},
      {"x.ads.example.com", "blocked ads.example.com test:block 1 Refused", false},
      {"exact.example.com", "blocked exact.example.com test:block 0 Refused", false},
      {"a.exact.example.com", "forward -", false},
      {"a.wild.example.com", "blocked wild.example.com test:block 2 Refused", false},
      {"wild.example.com", "forward -", false},
      // the block set wins over split routes
      {"x.blocked.corp.example", "blocked blocked.corp.example test:block 1 Refused", false},
      // an allowed name goes on to the split routes
      {"good.ads.example.com", "forward adsgroup split", true},
      {"x.good.ads.example.com", "forward adsgroup split", true},
      {"ok.corp.example", "forward corp internal split", false},  // allowed, never blocked
      {"friendly.example", "forward -", false},
      // split routes and the default route
      {"x.corp.example", "forward corp internal split", false},
      {"example.org", "forward -", false},
  };
  // allow_override starts false for each case and must come back true only when an allow rule
  // exempted a name the block set matched. ok.corp.example and friendly.example match allow rules
  // but no block rule, so the flag stays false for them.
  for (const auto& c : cases) {
    bool allow_override = false;
    EXPECT_EQ(show(engine->pre_resolve_counted(c.name, A, allow_override)), c.expected) << c.name;
    EXPECT_EQ(allow_override, c.allow_override) << c.name;
  }
}

// The engine only ever sets the flag and never resets it. A caller passing true keeps true through
// a forwarded name and through a blocked one, so the flag can gather results across several calls.
TEST(PreResolve, AllowOverrideIsNeverCleared) {
  const auto engine = build(order_setup());
  bool allow_override = true;
  engine->pre_resolve_counted("example.org", dns::RType(dns::RType::A), allow_override);
  EXPECT_TRUE(allow_override);
  engine->pre_resolve_counted("x.ads.example.com", dns::RType(dns::RType::A), allow_override);
  EXPECT_TRUE(allow_override);
}

// A local name with no records of the asked type still gets a LocalRecords decision, with an empty
// list, not a forward or NXDOMAIN.
TEST(PreResolve, LocalEmptyAnswerForOtherTypes) {
  const auto engine = build(order_setup());
  bool allow_override = false;
  const auto d =
      engine->pre_resolve_counted("nas.home.example", dns::RType(dns::RType::AAAA), allow_override);
  const auto* local = d.get<PreResolveDecision::LocalRecords>();
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->records.empty());
}

// A wildcard allow rule covers names below ads.example.com but not the name itself. The suffix
// block still hits ads.example.com, while x.ads.example.com forwards and sets the override flag.
// The same flag variable is reused, which works because the first call leaves it false.
TEST(PreResolve, WildcardAllowExemptsOnlyNamesBelow) {
  EngineSetup s;
  s.block = {{MatchKind::Suffix, "ads.example.com"}};
  s.allow = {{MatchKind::Wildcard, "ads.example.com"}};
  const auto engine = build(s);
  bool over = false;
  EXPECT_EQ(show(engine->pre_resolve_counted("ads.example.com", dns::RType(dns::RType::A), over)),
            "blocked ads.example.com test:block 1 Nxdomain");
  EXPECT_FALSE(over);
  EXPECT_EQ(show(engine->pre_resolve_counted("x.ads.example.com", dns::RType(dns::RType::A), over)),
            "forward -");
  EXPECT_TRUE(over);
}

EngineSetup answer_setup() {
  EngineSetup s;
  s.block = {{MatchKind::Suffix, "tracker.example"}, {MatchKind::Suffix, "evil.example"}};
  s.allow = {{MatchKind::Suffix, "ok.tracker.example"}};
  s.rebinding_allow = {"lan.example", "*.wild.example"};
  s.block_response = BlockResponse::ZeroIp;
  return s;
}

TEST(PostResolve, CloakingAndRebinding) {
  const auto engine = build(answer_setup());
  // pub is a documentation address classed public, lo is loopback and priv is private; under the
  // default BlockObvious mode only lo can cause a block.
  const auto pub = a("www.site.example.", "192.0.2.1");
  const auto lo = a("www.site.example.", "127.0.0.1");
  const auto priv = a("www.site.example.", "10.0.0.1");
  struct Case {
    const char* what;
    const char* qname;
    std::vector<dns::Record> answer;
    bool skip_rebinding;
    const char* expected;
  };
  // Cloaked targets are printed lower-cased and without the trailing dot; invalid targets print as
  // received. The scan stops at the first offending target in answer order. Cloaking is checked
  // before rebinding even when the loopback record comes first. An HTTPS or SVCB target of '.' is
  // skipped rather than rejected, unlike a CNAME to the root, but its address hints are still
  // classified.
  const std::vector<Case> cases = {
      {"plain public answer", "www.site.example", {pub}, false, "pass"},
      {"empty answer", "www.site.example", {}, false, "pass"},
      {"cloaked CNAME",
       "www.site.example",
       {cname("www.site.example.", "x.tracker.example."), pub},
       false,
       "blocked cloaked x.tracker.example by tracker.example ZeroIp"},
      {"cloaked CNAME target normalised",
       "www.site.example",
       {cname("www.site.example.", "X.Tracker.EXAMPLE."), pub},
       false,
       "blocked cloaked x.tracker.example by tracker.example ZeroIp"},
      {"allowed CNAME target",
       "www.site.example",
       {cname("www.site.example.", "ok.tracker.example."), pub},
       false,
       "pass"},
      {"CNAME to the root",
       "www.site.example",
       {cname("www.site.example.", "."), pub},
       false,
       "blocked invalid-target . ZeroIp"},
      {"CNAME with a star label",
       "www.site.example",
       {cname("www.site.example.", "*.cdn.example."), pub},
       false,
       "blocked invalid-target *.cdn.example. ZeroIp"},
      {"first offending target ends the scan",
       "www.site.example",
       {cname("www.site.example.", "a.cdn.example."), cname("a.cdn.example.", "evil.example."),
        cname("evil.example.", "x.tracker.example.")},
       false,
       "blocked cloaked evil.example by evil.example ZeroIp"},
      {"HTTPS target blocked",
       "www.site.example",
       {svcb("www.site.example.", "svc.tracker.example.", {"192.0.2.1"}, {})},
       false,
       "blocked cloaked svc.tracker.example by tracker.example ZeroIp"},
      {"SVCB target blocked",
       "www.site.example",
       {svcb("www.site.example.", "evil.example.", {}, {}, dns::RType::SVCB)},
       false,
       "blocked cloaked evil.example by evil.example ZeroIp"},
      {"HTTPS target with a star label",
       "www.site.example",
       {svcb("www.site.example.", "*.cdn.example.", {}, {})},
       false,
       "blocked invalid-target *.cdn.example. ZeroIp"},
      {"HTTPS root target skipped, hints still checked",
       "www.site.example",
       {svcb("www.site.example.", ".", {"192.0.2.1", "127.0.0.1"}, {})},
       false,
       "blocked rebind 127.0.0.1 loopback ZeroIp"},
      {"HTTPS ipv6hint checked",
       "www.site.example",
       {svcb("www.site.example.", ".", {}, {"::1"})},
       false,
       "blocked rebind ::1 loopback ZeroIp"},
      {"HTTPS root target, public hints",
       "www.site.example",
       {svcb("www.site.example.", ".", {"192.0.2.1"}, {"2001:db8::1"})},
       false,
       "pass"},
      {"cloaking before rebinding",
       "www.site.example",
       {lo, cname("www.site.example.", "x.tracker.example.")},
       false,
       "blocked cloaked x.tracker.example by tracker.example ZeroIp"},
      {"rebinding: loopback",
       "www.site.example",
       {pub, lo},
       false,
       "blocked rebind 127.0.0.1 loopback ZeroIp"},
      {"rebinding: private passes under block_obvious", "www.site.example", {priv}, false, "pass"},
      {"rebinding: metadata over IPv6",
       "www.site.example",
       {aaaa("www.site.example.", "fd00:ec2::254")},
       false,
       "blocked rebind fd00:ec2::254 metadata ZeroIp"},
      {"skip_rebinding", "www.site.example", {lo}, true, "pass"},
      {"skip_rebinding keeps cloaking",
       "www.site.example",
       {cname("www.site.example.", "tracker.example."), lo},
       true,
       "blocked cloaked tracker.example by tracker.example ZeroIp"},
      {"rebinding allow-list: suffix", "nas.lan.example", {lo}, false, "pass"},
      {"rebinding allow-list: the suffix itself", "lan.example", {lo}, false, "pass"},
      {"rebinding allow-list: wildcard below", "a.wild.example", {lo}, false, "pass"},
      {"rebinding allow-list: wildcard not its own name",
       "wild.example",
       {lo},
       false,
       "blocked rebind 127.0.0.1 loopback ZeroIp"},
      {"rebinding allow-list: only the query name counts",
       "www.site.example",
       {cname("www.site.example.", "nas.lan.example."), a("nas.lan.example.", "127.0.0.1")},
       false,
       "blocked rebind 127.0.0.1 loopback ZeroIp"},
      {"rebinding allow-list keeps cloaking",
       "nas.lan.example",
       {cname("nas.lan.example.", "tracker.example."), lo},
       false,
       "blocked cloaked tracker.example by tracker.example ZeroIp"},
  };
  // All cases share one engine. The allow-list rows show that the rebinding allow-list is matched
  // against the query name only, never against CNAME targets or owners inside the answer.
  for (const auto& c : cases)
    EXPECT_EQ(show(engine->post_resolve(c.qname, c.answer, c.skip_rebinding)), c.expected) << c.what;
}

// Targets that cannot be read or normalised are reported as CnameTargetInvalid and blocked, for
// CNAME and HTTPS records alike, so an unvetted target never passes.
TEST(PostResolve, UnreadableOrEscapedTargetsBlock) {
  const auto engine = build(answer_setup());
  const auto owner = testing::name("www.site.example.");
  // Truncated target data: the target cannot be read, so it cannot be vetted.
  const dns::Record broken_cname(owner, dns::RType(dns::RType::CNAME), dns::rclass::IN, 60, {0x05, 'a'});
  const dns::Record broken_https(owner, dns::RType(dns::RType::HTTPS), dns::rclass::IN, 60, {0x00});
  for (const auto& record : {broken_cname, broken_https}) {
    // Each malformed record is the whole answer, so the invalid target can only come from it.
    const auto d = engine->post_resolve("www.site.example", Answer{record}, false);
    const auto* blocked = d.get<PostResolveDecision::Blocked>();
    ASSERT_NE(blocked, nullptr) << record.type().mnemonic();
    EXPECT_TRUE(blocked->finding.is<AnswerFinding::CnameTargetInvalid>());
  }
  // A label with a space is written escaped, which the normaliser refuses.
  EXPECT_EQ(show(engine->post_resolve("www.site.example",
                                      Answer{cname("www.site.example.", "a\\032b.example.")}, false)),
            "blocked invalid-target a\\ b.example. ZeroIp");
}

// With cloaking switched off, neither a blocked CNAME target nor a CNAME to the root produces a
// finding, so only the rebinding check can still block.
TEST(PostResolve, CloakingSwitchedOff) {
  EngineSetup s = answer_setup();
  s.cname_cloaking = false;
  const auto engine = build(s);
  // tracker.example is in the block set, so with cloaking on this alias alone would be reported as
  // cloaked.
  const auto alias = cname("www.site.example.", "tracker.example.");
  EXPECT_EQ(show(engine->post_resolve("www.site.example", Answer{alias, a("tracker.example.", "192.0.2.1")},
                                      false)),
            "pass");
  EXPECT_EQ(show(engine->post_resolve("www.site.example", Answer{cname("www.site.example.", ".")}, false)),
            "pass");
  // the rebinding check still runs
  EXPECT_EQ(show(engine->post_resolve("www.site.example", Answer{alias, a("tracker.example.", "127.0.0.1")},
                                      false)),
            "blocked rebind 127.0.0.1 loopback ZeroIp");
}

// Default setup fields apply, so blocks answer NXDOMAIN. Warn reports a counting address without
// blocking. BlockObvious lets private ranges through but blocks the unspecified address. Off
// passes even the metadata address.
TEST(PostResolve, RebindingModes) {
  struct Case {
    RebindingMode mode;
    const char* addr;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {RebindingMode::Warn, "10.0.0.1", "warn rebind 10.0.0.1 private"},
      {RebindingMode::Warn, "127.0.0.1", "warn rebind 127.0.0.1 loopback"},
      {RebindingMode::Warn, "192.0.2.1", "pass"},
      {RebindingMode::BlockAll, "10.0.0.1", "blocked rebind 10.0.0.1 private Nxdomain"},
      {RebindingMode::BlockAll, "169.254.1.1", "blocked rebind 169.254.1.1 link-local Nxdomain"},
      {RebindingMode::BlockObvious, "10.0.0.1", "pass"},
      {RebindingMode::BlockObvious, "0.0.0.0", "blocked rebind 0.0.0.0 unspecified Nxdomain"},
      {RebindingMode::Off, "127.0.0.1", "pass"},
      {RebindingMode::Off, "169.254.169.254", "pass"},
  };
  // Each case builds a fresh engine, since the rebinding mode is fixed when build creates the
  // policy.
  for (const auto& c : cases) {
    EngineSetup s;
    s.mode = c.mode;
    const auto engine = build(s);
    EXPECT_EQ(show(engine->post_resolve("www.site.example", Answer{a("www.site.example.", c.addr)}, false)),
              c.expected)
        << c.addr;
  }
}

}  // namespace
}  // namespace tarndns::policy
