// The response skeleton and the plain-DNS estimate cut.

#include "tarndns/dns/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarndns::dns {
namespace {

// Assumes the text parses; every name these tests pass in is a valid one.
Name name(std::string_view text) { return *Name::from_text(text); }

// Sets every flag a reply must either copy (RD, CD) or clear (AD, TC), with a non-zero opcode and
// id, so the ReplyTo test can tell copying from resetting.
Message query(std::string_view qname, std::uint16_t qtype, std::optional<Edns> edns = std::nullopt) {
  Message m;
  m.header.id = 0x4242;
  m.header.opcode = 2;
  m.header.rd = true;
  m.header.cd = true;
  m.header.ad = true;
  m.header.tc = true;
  m.questions.push_back({name(qname), RType(qtype), rclass::IN});
  m.edns = std::move(edns);
  return m;
}

// The DO bit and an option are both set so the ReplyTo test can show the reply's EDNS record
// starts afresh: DO cleared and options empty.
Edns edns_with(std::uint16_t payload) {
  Edns e;
  e.payload_size = payload;
  e.dnssec_ok = true;
  e.options.push_back({8, {0, 1, 24, 0, 192, 0, 2}});  // a client-subnet option, never echoed
  return e;
}

std::vector<Record> a_records(std::string_view owner, int count) {
  std::vector<Record> out;
  for (int i = 0; i < count; ++i)
    out.push_back(*make_a(name(owner), 300, "192.0.2." + std::to_string(i + 1)));
  return out;
}

std::vector<Record> aaaa_records(std::string_view owner, int count) {
  std::vector<Record> out;
  for (int i = 0; i < count; ++i)
    out.push_back(*make_aaaa(name(owner), 300, "2001:db8::" + std::to_string(i + 1)));
  return out;
}

// The records `cut_to_plain_estimate` keeps of `records` answering `request`,
// and whether it dropped any.
std::pair<std::vector<Record>, bool> plain_cut(const Message& request, const std::vector<Record>& records) {
  Message response = reply_to(request, Rcode::NoError);
  response.answers = records;
  // The TC bit and the returned flag must agree on every call, so each use of this helper also
  // checks that.
  const bool cut = cut_to_plain_estimate(request, response);
  EXPECT_EQ(response.header.tc, cut);
  return {response.answers, cut};
}

TEST(EdnsClamp, PayloadIsClampedInto512To1232) {
  // Below 512 is raised to 512, above 1232 is lowered to 1232, and anything between is kept: 600
  // asked gives 600.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, 512}, {100, 512}, {512, 512}, {600, 600}, {1232, 1232}, {1233, 1232}, {4096, 1232}, {65535, 1232}};
  for (auto [asked, given] : cases) EXPECT_EQ(clamp_edns_payload(asked), given) << asked;
}

// Each caller's choices: the handler's replies (RA, EDNS), the server's
// FORMERR (no RA) and its SERVFAIL fallbacks (no EDNS record).
TEST(ReplyTo, CopiesTheRequestAndAppliesTheOptions) {
  struct Case {
    ReplyOptions options;
    bool ra, aa, edns;
  };
  // The first row is the defaults: RA set, AA clear, EDNS record present. Each later row changes
  // one option and expects only its own field to change.
  const Case cases[] = {
      {{}, true, false, true},
      {{.authoritative = true}, true, true, true},
      {{.recursion_available = false}, false, false, true},
      {{.edns = false}, true, false, false},
  };
  for (const Case& c : cases) {
    // The question uses mixed case and the EDNS payload is 4096, so the checks below can see the
    // case kept and the payload clamped.
    const Message r =
        reply_to(query("Www.Example.COM", RType::A, edns_with(4096)), Rcode::NXDomain, c.options);
    EXPECT_EQ(r.header.id, 0x4242);
    EXPECT_TRUE(r.header.qr);
    EXPECT_EQ(r.header.opcode, 2);
    EXPECT_EQ(r.header.aa, c.aa);
    EXPECT_FALSE(r.header.tc);
    EXPECT_TRUE(r.header.rd);
    EXPECT_EQ(r.header.ra, c.ra);
    EXPECT_FALSE(r.header.ad);
    EXPECT_TRUE(r.header.cd);
    EXPECT_EQ(r.header.rcode, static_cast<std::uint16_t>(Rcode::NXDomain));
    ASSERT_EQ(r.questions.size(), 1u);
    EXPECT_EQ(r.questions[0].name.to_text(), "Www.Example.COM.");  // case as received
    EXPECT_TRUE(r.answers.empty() && r.authority.empty() && r.additional.empty());
    ASSERT_EQ(r.edns.has_value(), c.edns);
    if (c.edns) {
      // The 4096 asked for is clamped to 1232.
      EXPECT_EQ(r.edns->payload_size, 1232);
      EXPECT_EQ(r.edns->version, 0);
      EXPECT_FALSE(r.edns->dnssec_ok);
      EXPECT_TRUE(r.edns->options.empty());
    }
  }
  // With default options, a request that carries no EDNS record gets none back.
  EXPECT_FALSE(reply_to(query("example.com", RType::A), Rcode::ServFail).edns.has_value());
}

// Question example.com: q = 12, budget 484; an A record owned by
// example.com costs 26 (18 fit), an AAAA record 38 (12 fit).
TEST(PlainDnsCut, WorkedExampleKeepsWhatFitsAndSetsTruncated) {
  const auto q = query("example.com", RType::A);
  // 18 A records cost 18 × 26 = 468, which leaves 16 of the 484 bytes. That is less than 26, so
  // the 19th and later records are dropped.
  auto [kept_a, cut_a] = plain_cut(q, a_records("example.com", 30));
  EXPECT_EQ(kept_a.size(), 18u);
  EXPECT_TRUE(cut_a);
  // 12 AAAA records cost 12 × 38 = 456, which leaves 28. That is less than 38, so the 13th is
  // dropped.
  auto [kept_aaaa, cut_aaaa] = plain_cut(q, aaaa_records("example.com", 13));
  EXPECT_EQ(kept_aaaa.size(), 12u);
  EXPECT_TRUE(cut_aaaa);
  // Exactly 18 A records fill 468 bytes with nothing left over to drop, so the flag stays clear.
  auto [exact, cut_exact] = plain_cut(q, a_records("example.com", 18));
  EXPECT_EQ(exact.size(), 18u);
  EXPECT_FALSE(cut_exact);
}

TEST(PlainDnsCut, RecordCostingExactlyTheRestIsKept) {
  // Budget 484 = 18 A records (468) + one record of cost 16: owner "."
  // (estimate 1) with 5 bytes of data: 10 + 1 + 5.
  const auto q = query("example.com", RType::A);
  auto rs = a_records("example.com", 18);
  rs.emplace_back(Name(), RType(RType::TXT), rclass::IN, 60,
                  std::vector<std::uint8_t>{4, 't', 'e', 's', 't'});
  // A copy of the first A record goes after the TXT. Once the budget is used up it cannot fit, so
  // the cut flag is set while all 19 records before it stay.
  rs.push_back(rs.front());
  auto [kept, cut] = plain_cut(q, rs);
  EXPECT_EQ(kept.size(), 19u);
  EXPECT_TRUE(cut);
}

TEST(PlainDnsCut, EdnsRequestsAreNeverCutAndOrderIsKept) {
  // An EDNS payload of 512 still means no cut, even though 100 A records at 26 each (2600 bytes)
  // are far over the plain budget.
  const auto q = query("example.com", RType::A, edns_with(512));
  const auto rs = a_records("example.com", 100);
  auto [kept, cut] = plain_cut(q, rs);
  EXPECT_FALSE(cut);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept[99].rdata_text(), "192.0.2.100");

  // With no answers there is nothing to drop, so the flag stays clear.
  auto [none, none_cut] = plain_cut(query("example.com", RType::A), {});
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none_cut);
}

}  // namespace
}  // namespace tarndns::dns
