/*
 * Tests record builders, readers of typed record data, and the storage of Record. The make_*
 * builders parse text such as addresses or target names, and on bad input return an error instead
 * of a record. The readers (address_of, cname_target, svcb_target, svcb_hint_addresses) return
 * nothing, or an empty list, for the wrong type or malformed data. The last tests show that copies
 * share their data while keeping their own TTL, and that copies and moves across the inline limit
 * keep each record's bytes intact.
 */
#include "tarndns/dns/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarndns::dns {
namespace {

// The result is dereferenced unchecked, so this helper is only for valid literal names.
Name name(std::string_view text) { return *Name::from_text(text); }
std::vector<std::uint8_t> data_of(const Record& r) { return {r.rdata().begin(), r.rdata().end()}; }

TEST(Builders, AddressRecords) {
  auto a = make_a(name("web.example.com"), 300, "192.0.2.1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type(), RType::A);
  EXPECT_EQ(a->rclass(), rclass::IN);
  EXPECT_EQ(a->ttl(), 300u);
  EXPECT_EQ(data_of(*a), (std::vector<std::uint8_t>{192, 0, 2, 1}));
  EXPECT_EQ(a->rdata_text(), "192.0.2.1");
  EXPECT_EQ(address_of(*a)->to_string(), "192.0.2.1");

  auto aaaa = make_aaaa(name("web.example.com"), 60, "2001:db8::1");
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(aaaa->rdata().size(), 16u);
  EXPECT_EQ(address_of(*aaaa)->to_string(), "2001:db8::1");
  EXPECT_TRUE(address_of(*aaaa)->v6);

  // These are refused for, in order: a leading space, only three parts, a trailing space, an octet
  // over 255, IPv6 text and empty text; a leading zero is refused with the message checked next.
  for (std::string_view bad : {" 192.0.2.1", "192.0.2", "192.0.2.1 ", "1.2.3.256", "::1", ""})
    EXPECT_FALSE(make_a(name("x"), 1, bad)) << bad;
  EXPECT_EQ(make_a(name("x"), 1, "10.0.0.01").error().message, "invalid IPv4 '10.0.0.01'");
  EXPECT_FALSE(make_aaaa(name("x"), 1, "192.0.2.1"));
  EXPECT_FALSE(make_aaaa(name("x"), 1, "2001:db8::g"));

  // A default IpAddress reads as the all-zero IPv4 address, and the IpAddress builders are used
  // here without a success check.
  IpAddress zero;
  EXPECT_EQ(make_a(name("x"), 60, zero).rdata_text(), "0.0.0.0");
  zero.v6 = true;
  EXPECT_EQ(make_aaaa(name("x"), 60, zero).rdata_text(), "::");
}

TEST(Builders, NamedTargetsArePresentedAbsolute) {
  const Name owner = name("x.example.com");
  EXPECT_EQ(make_cname(owner, 1, "target.example.net")->rdata_text(), "target.example.net.");
  EXPECT_EQ(make_ptr(owner, 1, "host.example.")->rdata_text(), "host.example.");
  EXPECT_EQ(make_mx(owner, 1, 10, "mail.example.com")->rdata_text(), "10 mail.example.com.");
  EXPECT_EQ(make_srv(owner, 1, 1, 2, 443, "svc.example.com")->rdata_text(), "1 2 443 svc.example.com.");
  // A target that fails to parse as a name makes the builder fail, as does an empty one.
  EXPECT_FALSE(make_cname(owner, 1, "a..b"));
  EXPECT_FALSE(make_mx(owner, 1, 1, ""));
  // cname_target keeps the target's letter case.
  EXPECT_EQ(cname_target(*make_cname(owner, 1, "Target.Example.net"))->to_text(), "Target.Example.net.");
}

TEST(Builders, TxtSplitsLongValuesInto255ByteStrings) {
  const Name owner = name("t.example");
  // An empty value still makes one character string: a single zero length byte.
  EXPECT_EQ(data_of(*make_txt(owner, 1, "")), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(make_txt(owner, 1, "hello world")->rdata_text(), "\"hello world\"");

  const std::string value(600, 'x');
  auto txt = make_txt(owner, 1, value);
  ASSERT_TRUE(txt);
  const auto data = data_of(*txt);
  // 600 bytes split into 255 + 255 + 90, each string led by a length byte: 603 bytes, with the
  // length bytes at offsets 0, 256 and 512.
  ASSERT_EQ(data.size(), 603u);
  EXPECT_EQ(data[0], 255);
  EXPECT_EQ(data[256], 255);
  EXPECT_EQ(data[512], 90);
  std::string joined;
  // Each step skips one length byte plus that many data bytes, so the strings are joined back in
  // order.
  for (std::size_t pos = 0; pos < data.size(); pos += 1 + data[pos])
    joined.append(reinterpret_cast<const char*>(&data[pos + 1]), data[pos]);
  EXPECT_EQ(joined, value);

  // Exactly 255 bytes fit in one string, so no empty string follows it.
  EXPECT_EQ(make_txt(owner, 1, std::string(255, 'y'))->rdata().size(), 256u);
}

// HTTPS 1 svc.example. alpn=h2 ipv4hint=192.0.2.1,127.0.0.1 ipv6hint=::1
std::vector<std::uint8_t> https_rdata() {
  // Priority 1, then the target svc.example. in uncompressed wire form.
  std::vector<std::uint8_t> d = {0, 1, 3, 's', 'v', 'c', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  // Each parameter is key, length, value: key 1 (alpn) holds the 3 bytes 2 h 2, key 4 holds two
  // IPv4 addresses, and key 6 holds ::1.
  const std::vector<std::uint8_t> params = {0, 1, 0, 3,  2,   'h', '2',                         // alpn
                                            0, 4, 0, 8,  192, 0,   2,   1, 127, 0, 0, 1,        // ipv4hint
                                            0, 6, 0, 16, 0,   0,   0,   0, 0,   0, 0, 0, 0, 0,  // ipv6hint
                                            0, 0, 0, 0,  0,   1};
  d.insert(d.end(), params.begin(), params.end());
  return d;
}

TEST(Readers, SvcbTargetAndHintsInParameterOrder) {
  for (std::uint16_t type : {RType::HTTPS, RType::SVCB}) {
    const Record r(name("x.example"), RType(type), rclass::IN, 60, https_rdata());
    ASSERT_TRUE(svcb_target(r));
    EXPECT_EQ(svcb_target(r)->to_text(), "svc.example.");
    const auto hints = svcb_hint_addresses(r);
    ASSERT_EQ(hints.size(), 3u);
    EXPECT_EQ(hints[0].to_string(), "192.0.2.1");
    EXPECT_EQ(hints[1].to_string(), "127.0.0.1");
    EXPECT_EQ(hints[2].to_string(), "::1");
  }
  // The order is the record's own: a (non-canonical) ipv6hint before ipv4hint stays first.
  std::vector<std::uint8_t> reversed = {0, 1, 0, 0, 6, 0, 16, 0, 0, 0, 0, 0,  0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 1,  0, 4, 0, 4, 10, 0, 0, 1};
  const Record r(name("x"), RType(RType::HTTPS), rclass::IN, 1, reversed);
  const auto hints = svcb_hint_addresses(r);
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_TRUE(hints[0].v6);
  EXPECT_EQ(hints[1].to_string(), "10.0.0.1");
  EXPECT_TRUE(svcb_target(r)->is_root());
}

TEST(Readers, MalformedOrOtherTypesGiveNothing) {
  const Name owner = name("x");
  const Record short_a(owner, RType(RType::A), rclass::IN, 1, {1, 2, 3});
  EXPECT_FALSE(address_of(short_a));
  const Record long_aaaa(owner, RType(RType::AAAA), rclass::IN, 1, std::vector<std::uint8_t>(17, 0));
  EXPECT_FALSE(address_of(long_aaaa));
  const Record txt = *make_txt(owner, 1, "x");
  EXPECT_FALSE(address_of(txt));
  EXPECT_FALSE(cname_target(txt));
  EXPECT_FALSE(svcb_target(txt));
  EXPECT_TRUE(svcb_hint_addresses(txt).empty());

  // The name has no root label, so it runs past the data.
  const Record bad_cname(owner, RType(RType::CNAME), rclass::IN, 1, {3, 'c', 'o', 'm'});
  EXPECT_FALSE(cname_target(bad_cname));
  // A whole name followed by an extra byte is refused as well.
  const Record trailing_cname(owner, RType(RType::CNAME), rclass::IN, 1, {3, 'c', 'o', 'm', 0, 1});
  EXPECT_FALSE(cname_target(trailing_cname));
  // Two bytes of priority with no target name.
  const Record no_target(owner, RType(RType::HTTPS), rclass::IN, 1, {0, 1});
  EXPECT_FALSE(svcb_target(no_target));
  EXPECT_TRUE(svcb_hint_addresses(no_target).empty());

  // A parameter whose length overruns the data ends the walk; hints read before it stay.
  std::vector<std::uint8_t> cut = {0, 1, 0, 0, 4, 0, 4, 127, 0, 0, 1, 0, 6, 0, 16, 0, 0};
  const Record overrun(owner, RType(RType::SVCB), rclass::IN, 1, cut);
  const auto hints = svcb_hint_addresses(overrun);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints[0].to_string(), "127.0.0.1");
}

TEST(Record, CopiesShareDataAndKeepTtlApart) {
  Record a = *make_txt(name("x"), 300, "long enough to be shared between copies");
  Record b = a;
  b.set_ttl(5);
  EXPECT_EQ(a.ttl(), 300u);
  EXPECT_EQ(b.ttl(), 5u);
  // Both copies point at the same data bytes, so a TTL change on one must not touch the other.
  EXPECT_EQ(a.rdata().data(), b.rdata().data());
  // An empty record with class ANY and TTL 0 is valid and has empty data.
  const Record empty(name("x"), RType(RType::NS), rclass::ANY, 0, {});
  EXPECT_TRUE(empty.rdata().empty());
}

// Data held in place (up to kInlineData bytes) and shared data, copied and
// moved over records of either kind: every record keeps its own bytes and
// a moved-from record is left empty or with its inline bytes, never broken.
TEST(Record, CopiesAndMovesKeepTheDataOfInlineAndSharedRecords) {
  // The sizes sit on both sides of kInlineData: empty, four bytes, exactly the limit, one byte
  // past it and 300 bytes.
  const std::vector<std::vector<std::uint8_t>> datas = {
      {},
      {192, 0, 2, 1},
      std::vector<std::uint8_t>(Record::kInlineData, 7),
      std::vector<std::uint8_t>(Record::kInlineData + 1, 8),
      std::vector<std::uint8_t>(300, 9),
  };
  auto make = [](const std::vector<std::uint8_t>& d) {
    return Record(name("x.example"), RType(RType::TXT), rclass::IN, 60, d);
  };
  for (const auto& from : datas) {
    for (const auto& to : datas) {
      const Record original = make(from);
      EXPECT_EQ(data_of(original), from);
      Record copy(original);
      EXPECT_EQ(data_of(copy), from);
      Record target = make(to);
      target = copy;  // copy-assign over a record of the other kind
      EXPECT_EQ(data_of(target), from);
      EXPECT_EQ(data_of(copy), from);
      Record moved(std::move(copy));
      EXPECT_EQ(data_of(moved), from);
      // A moved-from record has to stay usable; all it must satisfy is to hold no more than
      // kInlineData bytes.
      EXPECT_LE(copy.rdata().size(), Record::kInlineData);  // NOLINT(bugprone-use-after-move): left valid
      Record other = make(to);
      other = std::move(moved);  // move-assign over a record of the other kind
      EXPECT_EQ(data_of(other), from);
      // Assigning a record to itself must leave its data and owner unchanged.
      other = other;  // NOLINT(clang-diagnostic-self-assign-overloaded)
      EXPECT_EQ(data_of(other), from);
      EXPECT_EQ(other.owner(), original.owner());
    }
  }
}

}  // namespace
}  // namespace tarndns::dns
