/*
 * Tests how configured local zones compile into a lookup table and which answers that table gives.
 * rec and zone build configuration entries, defaulting to a 300-second TTL and authoritative
 * zones. compile expects success and reports every problem as a test failure. problems expects
 * failure of kind ConfigInvalid and returns each message. show renders an answer as owner, type,
 * TTL and rdata lines. The tables cover name and value parsing and normalisation, which answer
 * kind a name gets, and the exact wording and order of problem messages.
 */
#include "tarndns/policy/localzone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localzone/parse_name.hpp"

namespace tarndns::policy {
namespace {

// TTL defaults to 300, which is why most expected answer lines show 300.
core::LocalRecordConfig rec(std::string name, std::string rtype, std::string value, std::uint32_t ttl = 300) {
  return core::LocalRecordConfig{std::move(name), std::move(rtype), std::move(value), ttl};
}

// Zones are authoritative unless the caller passes false.
core::LocalZoneConfig zone(std::string name, std::vector<core::LocalRecordConfig> records,
                           bool authoritative = true) {
  return core::LocalZoneConfig{std::move(name), authoritative, std::move(records)};
}

// On failure all problems are joined into one failure message and an empty LocalZones is returned.
// Later lookups in the same test then give NOTLOCAL instead of using a missing value.
LocalZones compile(const std::vector<core::LocalZoneConfig>& zones) {
  auto compiled = LocalZones::from_config(zones);
  if (!compiled) {
    std::string all;
    for (const auto& p : compiled.error().details()) all += p + "; ";
    ADD_FAILURE() << "compile failed: " << all;
    return LocalZones();
  }
  return std::move(*compiled);
}

// A successful compile yields no problems. Otherwise the error kind must be ConfigInvalid, and its
// details are the problem messages in order.
std::vector<std::string> problems(const std::vector<core::LocalZoneConfig>& zones) {
  auto compiled = LocalZones::from_config(zones);
  if (compiled) return {};
  EXPECT_EQ(compiled.error().kind(), core::ErrorKind::ConfigInvalid);
  return compiled.error().details();
}

// "owner TYPE ttl data" for each record of a Records answer; {"NXDOMAIN"}
// or {"NOTLOCAL"} for the other answers.
std::vector<std::string> show(const LocalAnswer& answer) {
  if (answer.is<LocalAnswer::NxDomain>()) return {"NXDOMAIN"};
  if (answer.is<LocalAnswer::NotLocal>()) return {"NOTLOCAL"};
  std::vector<std::string> out;
  for (const auto& r : answer.get<LocalAnswer::Records>()->records)
    out.push_back(r.owner().to_text() + " " + std::string(r.type().mnemonic()) + " " +
                  std::to_string(r.ttl()) + " " + r.rdata_text());
  return out;
}

using Lines = std::vector<std::string>;
// Shorthand record types shared by the lookup tables.
const dns::RType A{dns::RType::A}, AAAA{dns::RType::AAAA}, CNAME{dns::RType::CNAME}, MX{dns::RType::MX},
    TXT{dns::RType::TXT};

TEST(LocalZonesLookup, AuthoritativeZone) {
  const auto zones = compile(
      {zone("example.com", {rec("web", "A", "192.0.2.1"), rec("alias", "CNAME", "target.example.net"),
                            rec("both", "CNAME", "target.example.net"), rec("both", "A", "192.0.2.9", 60)})});
  struct Case {
    const char* name;
    dns::RType type;
    Lines expected;
  };
  // An authoritative zone answers NXDOMAIN for any name inside it that has no records, including
  // the apex when no '@' record exists, and NOTLOCAL for names outside it. notexample.com shows
  // matching is by whole labels, not by string suffix. A CNAME answers any asked type without
  // being followed, unless the owner also has records of that type.
  const std::vector<Case> cases = {
      {"web.example.com", A, {"web.example.com. A 300 192.0.2.1"}},
      {"web.example.com", AAAA, {}},  // exists, no data of that type
      {"other.example.com", A, {"NXDOMAIN"}},
      {"deep.other.example.com", TXT, {"NXDOMAIN"}},
      {"example.com", A, {"NXDOMAIN"}},  // no "@" records
      {"example.org", A, {"NOTLOCAL"}},
      {"notexample.com", A, {"NOTLOCAL"}},
      {"com", A, {"NOTLOCAL"}},
      // a CNAME answers any other type, not followed
      {"alias.example.com", A, {"alias.example.com. CNAME 300 target.example.net."}},
      {"alias.example.com", CNAME, {"alias.example.com. CNAME 300 target.example.net."}},
      {"alias.example.com", MX, {"alias.example.com. CNAME 300 target.example.net."}},
      // records of the asked type come before the CNAME
      {"both.example.com", A, {"both.example.com. A 60 192.0.2.9"}},
      {"both.example.com", AAAA, {"both.example.com. CNAME 300 target.example.net."}},
  };
  // Lookups take names without a trailing dot, while answers print absolute owner names.
  for (const auto& c : cases) EXPECT_EQ(show(zones.lookup(c.name, c.type)), c.expected) << c.name;
}

// A non-authoritative zone answers only names it has records for. Any other name inside it, the
// apex included, gets NOTLOCAL rather than NXDOMAIN.
TEST(LocalZonesLookup, NonAuthoritativeZoneOnlySuppliesItsRecords) {
  const auto zones = compile({zone("example.com", {rec("web", "A", "192.0.2.1")}, false)});
  EXPECT_EQ(show(zones.lookup("web.example.com", A)), Lines{"web.example.com. A 300 192.0.2.1"});
  EXPECT_EQ(show(zones.lookup("web.example.com", AAAA)), Lines{});
  EXPECT_EQ(show(zones.lookup("other.example.com", A)), Lines{"NOTLOCAL"});
  EXPECT_EQ(show(zones.lookup("example.com", A)), Lines{"NOTLOCAL"});
}

// Two non-authoritative example.com entries plus a nested authoritative lab zone. The zone count
// counts configuration entries, so 3, and the record count is 2 + 1 + 2 = 5. Lookups merge records
// across entries in configuration order, and owner name and type match case-insensitively, so WWW
// with type a gives the third www record. x.lab.example.com falls in the authoritative lab zone
// and gets NXDOMAIN; x.example.com touches only non-authoritative zones and gets NOTLOCAL.
TEST(LocalZonesLookup, NestedZonesAndRecordOrderAcrossZones) {
  const auto zones = compile({
      zone("example.com", {rec("@", "A", "192.0.2.1"), rec("www", "A", "192.0.2.2")}, false),
      zone("lab.example.com", {rec("@", "TXT", "lab")}),
      zone("example.com", {rec("www", "A", "192.0.2.3"), rec("WWW", "a", "192.0.2.4")}, false),
  });
  EXPECT_EQ(zones.zone_count(), 3u);
  EXPECT_EQ(zones.record_count(), 5u);
  EXPECT_EQ(show(zones.lookup("example.com", A)), Lines{"example.com. A 300 192.0.2.1"});
  EXPECT_EQ(show(zones.lookup("www.example.com", A)),
            (Lines{"www.example.com. A 300 192.0.2.2", "www.example.com. A 300 192.0.2.3",
                   "www.example.com. A 300 192.0.2.4"}));
  EXPECT_EQ(show(zones.lookup("lab.example.com", TXT)), Lines{"lab.example.com. TXT 300 \"lab\""});
  EXPECT_EQ(show(zones.lookup("x.lab.example.com", A)), Lines{"NXDOMAIN"});
  EXPECT_EQ(show(zones.lookup("x.example.com", A)), Lines{"NOTLOCAL"});
}

// A default-constructed LocalZones and one compiled from an empty list behave the same: every name
// is NOTLOCAL and both counts are zero.
TEST(LocalZonesLookup, NoZones) {
  const LocalZones empty;
  EXPECT_EQ(show(empty.lookup("example.com", A)), Lines{"NOTLOCAL"});
  EXPECT_EQ(empty.record_count(), 0u);
  EXPECT_EQ(empty.zone_count(), 0u);
  const auto compiled = compile({});
  EXPECT_EQ(show(compiled.lookup("example.com", A)), Lines{"NOTLOCAL"});
}

// Each record keeps its own TTL: the explicit 30 on the first, the default 300 on the second. The
// TXT record counts toward the total of 3 but is not returned for an A lookup.
TEST(LocalZonesCompile, RecordCountAndTtl) {
  const auto zones =
      compile({zone("example.com", {rec("host", "A", "192.0.2.1", 30), rec("host", "A", "192.0.2.2"),
                                    rec("host", "TXT", "v=spf1 -all")})});
  EXPECT_EQ(zones.record_count(), 3u);
  EXPECT_EQ(zones.zone_count(), 1u);
  EXPECT_EQ(show(zones.lookup("host.example.com", A)),
            (Lines{"host.example.com. A 30 192.0.2.1", "host.example.com. A 300 192.0.2.2"}));
}

// Each value form: the data it gives, or the problem it reports.
TEST(LocalZonesCompile, ValueForms) {
  struct Case {
    const char* rtype;
    const char* value;
    const char* data;     // rdata text when accepted
    const char* problem;  // the message after "zone 'example.com' record 'r': "
  };
  // Types match case-insensitively, and unsupported ones are reported upper-cased. Addresses are
  // strict: no surrounding spaces, no zone index, no IPv4 text for AAAA, though IPv4-mapped IPv6
  // is accepted. Names are made absolute and lower-cased and refuse spaces, stars, empty labels
  // and the root. MX and SRV split on any whitespace, including a no-break space, and accept a
  // leading plus. They range-check their numbers before parsing the name, and a wrong field count
  // is reported with the whole value.
  const std::vector<Case> cases = {
      {"A", "192.0.2.1", "192.0.2.1", nullptr},
      {"a", "192.0.2.1", "192.0.2.1", nullptr},
      {"A", " 192.0.2.1", nullptr, "invalid IPv4 ' 192.0.2.1'"},
      {"A", "192.0.2.1 ", nullptr, "invalid IPv4 '192.0.2.1 '"},
      {"A", "192.0.2", nullptr, "invalid IPv4 '192.0.2'"},
      {"A", "192.0.2.256", nullptr, "invalid IPv4 '192.0.2.256'"},
      {"A", "::1", nullptr, "invalid IPv4 '::1'"},
      {"A", "", nullptr, "invalid IPv4 ''"},
      {"AAAA", "2001:db8::1", "2001:db8::1", nullptr},
      {"aaaa", "::ffff:192.0.2.1", "::ffff:192.0.2.1", nullptr},
      {"AAAA", "192.0.2.1", nullptr, "invalid IPv6 '192.0.2.1'"},
      {"AAAA", "fe80::1%eth0", nullptr, "invalid IPv6 'fe80::1%eth0'"},
      {"AAAA", "2001:db8::g", nullptr, "invalid IPv6 '2001:db8::g'"},
      {"CNAME", "target.example.net", "target.example.net.", nullptr},
      {"CNAME", "Target.Example.NET.", "target.example.net.", nullptr},
      {"CNAME", "web", "web.", nullptr},  // absolute: the top-level name web
      {"CNAME", "bad name", nullptr, "invalid name 'bad name'"},
      {"CNAME", "*.example.net", nullptr, "invalid name '*.example.net'"},
      {"CNAME", ".", nullptr, "invalid name '.'"},
      {"PTR", "host.example.com", "host.example.com.", nullptr},
      {"Ptr", "a..b", nullptr, "invalid name 'a..b'"},
      {"MX", "10 mail.example.com", "10 mail.example.com.", nullptr},
      {"mx", "10 mail.example.com", "10 mail.example.com.", nullptr},
      {"Mx", "  10\t mail.example.com  ", "10 mail.example.com.", nullptr},
      {"MX", "10\u00a0mail.example.com", "10 mail.example.com.", nullptr},
      {"MX", "+10 mail.example.com", "10 mail.example.com.", nullptr},
      {"MX", "0 mail.example.com", "0 mail.example.com.", nullptr},
      {"MX", "65535 mail.example.com", "65535 mail.example.com.", nullptr},
      {"MX", "10", nullptr, "expected MX '<pref> <host>', got '10'"},
      {"MX", "10 a b", nullptr, "expected MX '<pref> <host>', got '10 a b'"},
      {"MX", "x mail.example.com", nullptr, "invalid MX preference"},
      {"MX", "70000 mail.example.com", nullptr, "invalid MX preference"},
      {"MX", "-1 mail.example.com", nullptr, "invalid MX preference"},
      {"MX", "+ mail.example.com", nullptr, "invalid MX preference"},
      {"MX", "x a..b", nullptr, "invalid MX preference"},  // numbers before the name
      {"MX", "10 a..b", nullptr, "invalid name 'a..b'"},
      {"SRV", "1 2 3 target.example.com", "1 2 3 target.example.com.", nullptr},
      {"srv", "+1 +2 +443 target.example.com", "1 2 443 target.example.com.", nullptr},
      {"SRV", "1 2 3", nullptr, "expected SRV '<prio> <weight> <port> <target>', got '1 2 3'"},
      {"SRV", "1 2 3 4 5", nullptr, "expected SRV '<prio> <weight> <port> <target>', got '1 2 3 4 5'"},
      {"SRV", "1 2 99999 target.example.com", nullptr, "invalid SRV numbers"},
      {"SRV", "x 2 3 target.example.com", nullptr, "invalid SRV numbers"},
      {"SRV", "1 2 3x bad..name", nullptr, "invalid SRV numbers"},
      {"SRV", "1 2 3 bad..name", nullptr, "invalid name 'bad..name'"},
      {"TXT", "hello world", "\"hello world\"", nullptr},
      {"txt", "", "\"\"", nullptr},
      {"SPF", "v=spf1 -all", nullptr, "unsupported record type 'SPF'"},
      {"ns", "ns1.example.com", nullptr, "unsupported record type 'NS'"},
      {"", "x", nullptr, "unsupported record type ''"},
  };
  // Each case compiles a one-record zone. A failure must yield exactly one message, prefixed with
  // the zone and record names as configured.
  for (const auto& c : cases) {
    const std::vector<core::LocalZoneConfig> zones = {zone("example.com", {rec("r", c.rtype, c.value)})};
    auto compiled = LocalZones::from_config(zones);
    if (c.problem) {
      ASSERT_FALSE(compiled.has_value()) << c.rtype << " " << c.value;
      EXPECT_EQ(compiled.error().details(), Lines{std::string("zone 'example.com' record 'r': ") + c.problem})
          << c.rtype << " " << c.value;
      continue;
    }
    ASSERT_TRUE(compiled.has_value())
        << c.rtype << " " << c.value << ": " << compiled.error().details().front();
    // The rtype is upper-cased before RType::from_text, so mixed-case rows such as Ptr still look
    // up with a valid type. The single returned record must be class IN with the expected rdata
    // text.
    dns::RType type;
    std::string upper = c.rtype;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(dns::RType::from_text(upper, type));
    // The record is named r, so its owner inside example.com is r.example.com.
    const auto answer = compiled->lookup("r.example.com", type);
    const auto* records = answer.get<LocalAnswer::Records>();
    ASSERT_NE(records, nullptr) << c.rtype << " " << c.value;
    ASSERT_EQ(records->records.size(), 1u);
    EXPECT_EQ(records->records[0].type(), type);
    EXPECT_EQ(records->records[0].rclass(), dns::rclass::IN);
    EXPECT_EQ(records->records[0].rdata_text(), c.data) << c.rtype << " " << c.value;
  }
}

TEST(LocalZonesCompile, LongTxtValueStaysOneRecord) {
  // With 255-byte pieces, 600 bytes become pieces of 255, 255 and 90, each with a one-byte length
  // prefix, so the rdata is 600 + 3 = 603 bytes.
  const std::string value(600, 'x');
  const auto zones = compile({zone("example.com", {rec("long", "TXT", value)})});
  const auto answer = zones.lookup("long.example.com", TXT);
  ASSERT_TRUE(answer.is<LocalAnswer::Records>());
  const auto& records = answer.get<LocalAnswer::Records>()->records;
  ASSERT_EQ(records.size(), 1u);
  // Split into character-strings of at most 255 bytes, nothing lost.
  EXPECT_EQ(records[0].rdata().size(), value.size() + 3);
}

// The zone name is normalised for case and trailing dot, '@' means the zone apex, a relative owner
// may have several labels, and underscore labels are accepted.
TEST(LocalZonesCompile, OwnerNames) {
  const auto zones = compile({zone(
      "Example.COM.", {rec("@", "A", "192.0.2.1"), rec("WWW", "A", "192.0.2.2"), rec("a.b", "A", "192.0.2.3"),
                       rec("_sip._tcp", "SRV", "1 2 5060 sip.example.com")})});
  EXPECT_EQ(show(zones.lookup("example.com", A)), Lines{"example.com. A 300 192.0.2.1"});
  EXPECT_EQ(show(zones.lookup("www.example.com", A)), Lines{"www.example.com. A 300 192.0.2.2"});
  EXPECT_EQ(show(zones.lookup("a.b.example.com", A)), Lines{"a.b.example.com. A 300 192.0.2.3"});
  // b.example.com lies between records: inside the authoritative zone, no records.
  EXPECT_EQ(show(zones.lookup("b.example.com", A)), Lines{"NXDOMAIN"});
  EXPECT_EQ(show(zones.lookup("_sip._tcp.example.com", dns::RType(dns::RType::SRV))),
            Lines{"_sip._tcp.example.com. SRV 300 1 2 5060 sip.example.com."});
}

TEST(LocalZonesCompile, ProblemMessages) {
  struct Case {
    const char* what;
    std::vector<core::LocalZoneConfig> zones;
    Lines expected;
  };
  // Messages quote zone and record names as configured, not normalised. A bad zone name is
  // reported alone, and its records are not examined. Record names must be relative, non-empty and
  // star-free. Compilation does not stop at the first problem: problems from every zone are
  // collected in configuration order.
  const std::vector<Case> cases = {
      {"record name with a trailing dot",
       {zone("example.com", {rec("web.", "A", "192.0.2.1")})},
       {"zone 'example.com': invalid record name 'web.'"}},
      {"empty record name",
       {zone("example.com", {rec("", "A", "192.0.2.1")})},
       {"zone 'example.com': invalid record name ''"}},
      {"record name with a star",
       {zone("example.com", {rec("*", "A", "192.0.2.1")})},
       {"zone 'example.com': invalid record name '*'"}},
      {"names shown as configured",
       {zone("Example.COM", {rec("bad name", "A", "192.0.2.1"), rec("ok", "spf", "x")})},
       {"zone 'Example.COM': invalid record name 'bad name'",
        "zone 'Example.COM' record 'ok': unsupported record type 'SPF'"}},
      {"wildcard zone: its records are not examined",
       {zone("*.example.com", {rec("web.", "A", "bad"), rec("x", "SPF", "y")})},
       {"invalid zone name '*.example.com'"}},
      {"empty zone name", {zone("", {})}, {"invalid zone name ''"}},
      {"every problem in configuration order",
       {zone("a.example", {rec("x", "A", "1.2.3"), rec("ok", "A", "192.0.2.1"), rec("y", "MX", "10")}),
        zone("bad zone", {rec("z", "A", "nope")}),
        zone("b.example", {rec("w.", "TXT", "t"), rec("v", "SRV", "1 2 3")})},
       {"zone 'a.example' record 'x': invalid IPv4 '1.2.3'",
        "zone 'a.example' record 'y': expected MX '<pref> <host>', got '10'", "invalid zone name 'bad zone'",
        "zone 'b.example': invalid record name 'w.'",
        "zone 'b.example' record 'v': expected SRV '<prio> <weight> <port> <target>', got '1 2 3'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(c.zones), c.expected) << c.what;
}

// parse_name trims surrounding whitespace, lower-cases, appends the root dot and accepts
// underscores. It refuses spaces, empty text, stars and non-ASCII bytes, quoting the text as
// given.
TEST(ParseName, AbsoluteNormalisedNames) {
  struct Case {
    const char* text;
    const char* expected;  // the name's text, or the message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"web", "web.", true},
      {"Mail.Example.COM.", "mail.example.com.", true},
      {"  host.example \t", "host.example.", true},
      {"_srv.example", "_srv.example.", true},
      {"bad name", "invalid name 'bad name'", false},
      {"", "invalid name ''", false},
      {"*.example", "invalid name '*.example'", false},
      {"b\u00fccher.example", "invalid name 'b\u00fccher.example'", false},
  };
  // On success the parsed name's text is compared; on failure, the error message.
  for (const auto& c : cases) {
    auto parsed = parse_name(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? parsed->to_text() : parsed.error(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tarndns::policy
