/*
 * Tests address classification and the rebinding policy built on it. classify_ip maps each address
 * to exactly one class, with single metadata addresses taking precedence over the ranges that
 * contain them; address_class_text names each class. record_addresses pulls addresses out of A and
 * AAAA records and out of the IPv4 and IPv6 hints of HTTPS and SVCB records.
 * RebindingPolicy::check walks those addresses in answer order and reports the first one whose
 * class counts under its mode, as a warning or a block. make builds a policy with an allow-list
 * and fails entirely on any bad entry.
 */
#include "tarndns/policy/rebinding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_records.hpp"

namespace tarndns::policy {
namespace {

using core::RebindingMode;
using testing::a;
using testing::aaaa;
using testing::ip;
using testing::svcb;

struct ClassCase {
  const char* addr;
  AddressClass expected;
};

// Each failure is labelled with the address text, so the failing row is easy to find.
void expect_classes(const std::vector<ClassCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(classify_ip(ip(c.addr)), c.expected) << c.addr;
}

TEST(ClassifyIp, Ipv4Table) {
  expect_classes({
      // metadata, before link-local and private
      {"169.254.169.254", AddressClass::Metadata},
      {"169.254.170.2", AddressClass::Metadata},
      {"100.100.100.200", AddressClass::Metadata},
      {"169.254.170.3", AddressClass::LinkLocal},
      {"100.100.100.201", AddressClass::Private},
      // unspecified only exactly; the rest of 0.0.0.0/8 is public
      {"0.0.0.0", AddressClass::Unspecified},
      {"0.1.2.3", AddressClass::Public},
      {"0.0.0.1", AddressClass::Public},
      // loopback
      {"127.0.0.1", AddressClass::Loopback},
      {"127.255.255.254", AddressClass::Loopback},
      {"128.0.0.1", AddressClass::Public},
      {"126.255.255.255", AddressClass::Public},
      // link-local
      {"169.254.0.0", AddressClass::LinkLocal},
      {"169.254.1.1", AddressClass::LinkLocal},
      {"169.254.255.255", AddressClass::LinkLocal},
      {"169.253.255.255", AddressClass::Public},
      {"169.255.0.0", AddressClass::Public},
      // private ranges and their edges
      {"10.0.0.0", AddressClass::Private},
      {"10.255.255.255", AddressClass::Private},
      {"9.255.255.255", AddressClass::Public},
      {"11.0.0.0", AddressClass::Public},
      {"100.64.0.1", AddressClass::Private},
      {"100.127.255.255", AddressClass::Private},
      {"100.63.255.255", AddressClass::Public},
      {"100.128.0.1", AddressClass::Public},
      {"172.16.0.1", AddressClass::Private},
      {"172.31.255.255", AddressClass::Private},
      {"172.15.255.255", AddressClass::Public},
      {"172.32.0.1", AddressClass::Public},
      {"192.168.0.0", AddressClass::Private},
      {"192.168.255.255", AddressClass::Private},
      {"192.167.255.255", AddressClass::Public},
      {"192.169.0.0", AddressClass::Public},
      // multicast
      {"224.0.0.1", AddressClass::Multicast},
      {"239.255.255.255", AddressClass::Multicast},
      {"223.255.255.255", AddressClass::Public},
      // reserved and broadcast count as public
      {"240.0.0.1", AddressClass::Public},
      {"255.255.255.255", AddressClass::Public},
      {"8.8.8.8", AddressClass::Public},
      {"192.0.2.1", AddressClass::Public},
  });
}

TEST(ClassifyIp, Ipv6Table) {
  // fd00:ec2::254 is the one metadata point inside the fc00::/7 private range, so its neighbour is
  // private. Link-local spans fe80 to febf, while fec0 and fe7f are public. Only ::1 is loopback,
  // and all of ff00::/8 is multicast.
  expect_classes({
      {"fd00:ec2::254", AddressClass::Metadata},
      {"fd00:ec2::253", AddressClass::Private},
      {"::", AddressClass::Unspecified},
      {"::1", AddressClass::Loopback},
      {"::2", AddressClass::Public},  // IPv4-compatible, not loopback
      {"fe80::1", AddressClass::LinkLocal},
      {"febf:ffff::1", AddressClass::LinkLocal},
      {"fec0::1", AddressClass::Public},  // deprecated site-local
      {"fe7f::1", AddressClass::Public},
      {"fc00::1", AddressClass::Private},
      {"fd00::1", AddressClass::Private},
      {"fdff:ffff::1", AddressClass::Private},
      {"fbff::1", AddressClass::Public},
      {"fe00::1", AddressClass::Public},
      {"ff02::1", AddressClass::Multicast},
      {"ff00::", AddressClass::Multicast},
      {"2001:db8::1", AddressClass::Public},
      {"2606:4700::1111", AddressClass::Public},
  });
}

TEST(ClassifyIp, MappedIpv4TakesTheEmbeddedClass) {
  // Only the ::ffff:0:0/96 form is unwrapped to its IPv4 class. Any other prefix in front of an
  // embedded IPv4 address leaves an ordinary IPv6 address, which these rows class as public.
  expect_classes({
      {"::ffff:127.0.0.1", AddressClass::Loopback},
      {"::ffff:169.254.169.254", AddressClass::Metadata},
      {"::ffff:100.100.100.200", AddressClass::Metadata},
      {"::ffff:0.0.0.0", AddressClass::Unspecified},
      {"::ffff:169.254.1.1", AddressClass::LinkLocal},
      {"::ffff:10.1.2.3", AddressClass::Private},
      {"::ffff:224.0.0.1", AddressClass::Multicast},
      {"::ffff:8.8.8.8", AddressClass::Public},
      // IPv4-compatible and other near-misses are not mapped
      {"::127.0.0.1", AddressClass::Public},
      {"::10.0.0.1", AddressClass::Public},
      {"::fffe:127.0.0.1", AddressClass::Public},
      {"1::ffff:127.0.0.1", AddressClass::Public},
  });
}

TEST(AddressClassText, EveryClass) {
  // These texts are the ones the engine tests expect inside rebind findings.
  const std::vector<std::pair<AddressClass, std::string>> cases = {
      {AddressClass::Public, "public"},       {AddressClass::Private, "private"},
      {AddressClass::Loopback, "loopback"},   {AddressClass::LinkLocal, "link-local"},
      {AddressClass::Metadata, "metadata"},   {AddressClass::Unspecified, "unspecified"},
      {AddressClass::Multicast, "multicast"},
  };
  for (const auto& [cls, text] : cases) EXPECT_EQ(address_class_text(cls), text);
}

std::vector<std::string> texts(const std::vector<dns::IpAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& addr : addrs) out.push_back(addr.to_string());
  return out;
}

// Only A, AAAA, HTTPS and SVCB records yield addresses. Hints keep their order, IPv4 hints before
// IPv6 ones, and a root target still yields its hints. A TXT or MX whose text looks like an
// address yields nothing.
TEST(RecordAddresses, ByRecordType) {
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(record_addresses(a("x.example.", "192.0.2.1"))), V{"192.0.2.1"});
  EXPECT_EQ(texts(record_addresses(aaaa("x.example.", "2001:db8::1"))), V{"2001:db8::1"});
  EXPECT_EQ(
      texts(record_addresses(svcb("x.example.", ".", {"192.0.2.1", "127.0.0.1"}, {"::1", "2001:db8::2"}))),
      (V{"192.0.2.1", "127.0.0.1", "::1", "2001:db8::2"}));
  EXPECT_EQ(texts(record_addresses(svcb("x.example.", "svc.example.", {}, {"fe80::1"}, dns::RType::SVCB))),
            V{"fe80::1"});
  EXPECT_TRUE(record_addresses(svcb("x.example.", ".", {}, {})).empty());
  EXPECT_TRUE(record_addresses(testing::cname("x.example.", "y.example.")).empty());
  EXPECT_TRUE(record_addresses(testing::txt("x.example.", "127.0.0.1")).empty());
  EXPECT_TRUE(record_addresses(testing::mx("x.example.", 10, "mail.example.")).empty());
}

// One row of the check table; addr and cls are read only for warn and block rows.
struct CheckCase {
  const char* what;
  RebindingMode mode;
  std::vector<dns::Record> answer;
  // "clean", or "warn"/"block" with the address and class reported
  const char* verdict;
  const char* addr = "";
  AddressClass cls = AddressClass::Public;
};

TEST(RebindingPolicyCheck, ModesDecideWhichClassesCount) {
  const auto lo = a("x.example.", "127.0.0.1");
  const auto priv = a("x.example.", "10.0.0.1");
  const auto home = a("x.example.", "192.168.1.1");
  const auto link = a("x.example.", "169.254.1.1");
  const auto meta = a("x.example.", "169.254.169.254");
  const auto zero = a("x.example.", "0.0.0.0");
  const auto pub = a("x.example.", "192.0.2.1");
  const auto multi = a("x.example.", "224.0.0.1");
  const auto lo6 = aaaa("x.example.", "::1");
  const auto ula = aaaa("x.example.", "fd12::1");
  const auto alias = testing::cname("x.example.", "y.example.");
  // text and mail carry address-looking strings, to show that only real address records are
  // classified.
  const auto text = testing::txt("x.example.", "127.0.0.1");
  const auto mail = testing::mx("x.example.", 10, "127.0.0.1.example.");
  const auto hinted = svcb("x.example.", ".", {"127.0.0.1"}, {});

  // BlockObvious counts loopback, metadata and unspecified. BlockAll also counts private and
  // link-local, IPv6 unique local included. Warn reports private and loopback without blocking.
  // Public and multicast never count, and Off counts nothing. The first counting address in answer
  // order is reported, even when others that do not count come before it.
  const std::vector<CheckCase> cases = {
      {"obvious: private passes", RebindingMode::BlockObvious, {priv}, "clean"},
      {"obvious: link-local passes", RebindingMode::BlockObvious, {link}, "clean"},
      {"obvious: ULA passes", RebindingMode::BlockObvious, {ula}, "clean"},
      {"obvious: loopback", RebindingMode::BlockObvious, {lo}, "block", "127.0.0.1", AddressClass::Loopback},
      {"obvious: ::1", RebindingMode::BlockObvious, {lo6}, "block", "::1", AddressClass::Loopback},
      {"obvious: metadata",
       RebindingMode::BlockObvious,
       {meta},
       "block",
       "169.254.169.254",
       AddressClass::Metadata},
      {"obvious: unspecified",
       RebindingMode::BlockObvious,
       {zero},
       "block",
       "0.0.0.0",
       AddressClass::Unspecified},
      {"obvious: first counting address after passing ones",
       RebindingMode::BlockObvious,
       {pub, priv, lo},
       "block",
       "127.0.0.1",
       AddressClass::Loopback},
      {"obvious: HTTPS hint without any A record",
       RebindingMode::BlockObvious,
       {hinted},
       "block",
       "127.0.0.1",
       AddressClass::Loopback},
      {"all: private", RebindingMode::BlockAll, {priv}, "block", "10.0.0.1", AddressClass::Private},
      {"all: first counting address wins",
       RebindingMode::BlockAll,
       {priv, lo},
       "block",
       "10.0.0.1",
       AddressClass::Private},
      {"all: link-local", RebindingMode::BlockAll, {link}, "block", "169.254.1.1", AddressClass::LinkLocal},
      {"all: ULA", RebindingMode::BlockAll, {ula}, "block", "fd12::1", AddressClass::Private},
      {"all: public and multicast never count", RebindingMode::BlockAll, {pub, multi}, "clean"},
      {"warn: private", RebindingMode::Warn, {home}, "warn", "192.168.1.1", AddressClass::Private},
      {"warn: loopback", RebindingMode::Warn, {pub, lo}, "warn", "127.0.0.1", AddressClass::Loopback},
      {"warn: public", RebindingMode::Warn, {pub}, "clean"},
      {"off: loopback", RebindingMode::Off, {lo, meta}, "clean"},
      {"off: hint", RebindingMode::Off, {hinted}, "clean"},
      {"empty answer", RebindingMode::BlockAll, {}, "clean"},
  };
  for (const auto& c : cases) {
    // Policies here are built from the mode alone, without make, so only the mode and the answer
    // decide the verdict.
    const RebindingPolicy policy(c.mode);
    const RebindingVerdict verdict = policy.check(c.answer);
    const std::string want = c.verdict;
    if (want == "clean") {
      EXPECT_TRUE(verdict.is<RebindingVerdict::Clean>()) << c.what;
    } else if (want == "warn") {
      const auto* w = verdict.get<RebindingVerdict::WarnAddress>();
      ASSERT_NE(w, nullptr) << c.what;
      EXPECT_EQ(w->addr.to_string(), c.addr) << c.what;
      EXPECT_EQ(w->address_class, c.cls) << c.what;
    } else {
      const auto* b = verdict.get<RebindingVerdict::BlockAddress>();
      ASSERT_NE(b, nullptr) << c.what;
      EXPECT_EQ(b->addr.to_string(), c.addr) << c.what;
      EXPECT_EQ(b->address_class, c.cls) << c.what;
    }
  }

  // Answers without addresses are clean under every mode.
  for (auto mode :
       {RebindingMode::BlockObvious, RebindingMode::BlockAll, RebindingMode::Warn, RebindingMode::Off}) {
    const RebindingPolicy policy(mode);
    EXPECT_TRUE(policy.check(std::vector{alias, text, mail}).is<RebindingVerdict::Clean>());
  }
}

// A '*.' entry matches only names below it. A plain name matches itself and every subdomain, by
// whole labels. Entries are case-insensitive and may end in a dot, and the same name given twice
// still builds. Each match reports the source rebinding_allow and its rule kind.
TEST(RebindingPolicyMake, AllowListForms) {
  const std::vector<std::string> entries = {"*.example.com", "Example.ORG.", "example.org"};
  auto policy = RebindingPolicy::make(RebindingMode::BlockAll, entries);
  ASSERT_TRUE(policy.has_value());
  EXPECT_EQ(policy->mode(), RebindingMode::BlockAll);
  EXPECT_TRUE(policy->allow().match_domain("a.example.com"));
  EXPECT_TRUE(policy->allow().match_domain("b.a.example.com"));
  EXPECT_FALSE(policy->allow().match_domain("example.com"));
  EXPECT_TRUE(policy->allow().match_domain("example.org"));
  EXPECT_TRUE(policy->allow().match_domain("deep.sub.example.org"));
  EXPECT_FALSE(policy->allow().match_domain("notexample.org"));
  const auto hit = policy->allow().match_domain("a.example.com");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->source, "rebinding_allow");
  EXPECT_EQ(hit->kind, blocking::MatchKind::Wildcard);
}

// One bad entry rejects the whole list. A space, a bare star, '*.' with nothing after it, a star
// below the first label and the empty string all fail, while an empty list builds.
TEST(RebindingPolicyMake, BadEntryFailsTheWholeBuild) {
  for (const std::vector<std::string>& entries :
       {std::vector<std::string>{"ok.example", "bad name.example"}, std::vector<std::string>{"*."},
        std::vector<std::string>{"*"}, std::vector<std::string>{"*.*.example"},
        std::vector<std::string>{""}}) {
    // The bad entry is last in each list, so it labels the failing iteration.
    EXPECT_FALSE(RebindingPolicy::make(RebindingMode::BlockObvious, entries).has_value()) << entries.back();
  }
  EXPECT_TRUE(RebindingPolicy::make(RebindingMode::Off, {}).has_value());
}

}  // namespace
}  // namespace tarndns::policy
