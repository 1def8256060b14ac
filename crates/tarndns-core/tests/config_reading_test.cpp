// Reading TOML text into the configuration model: every mapping message,
// where it points, and how the error is drawn.
#include <gtest/gtest.h>

#include "config/reading.hpp"
#include "tarndns/core/config.hpp"

using tarndns::core::Config;
using tarndns::core::config_detail::read_toml;

namespace {

// rendered is the whole expected error text. It has a header with 1-based line and column, a
// gutter sized to the line number, the source line, carets under the reported span, the message,
// and a final newline.
struct ErrorCase {
  const char* name;
  const char* toml;
  const char* rendered;
};

// The upstream entry shared by the cases that need a valid one around.
#define UP "[[upstream]]\nname = \"a\"\n"

// Unknown keys list the accepted keys, using "expected `x`" for one, "`x` or `y`" for two, and
// "one of" for more. A missing field points at its table header, and an unknown key is reported
// before a missing one. Integer range messages name u16, u32, u64 or usize, and floats are shown
// in plain notation. Syntax and duplicate-key errors from the TOML reader come before any mapping
// error, wherever they sit. Among mapping errors the first in text order wins, and columns count
// characters rather than bytes.
const ErrorCase kErrorCases[] = {
    {"unknown key lists four health keys", "[health]\ninterval_secs = 5\ntimeout_ms = 100\nport = 53\n",
     R"(TOML parse error at line 4, column 1
  |
4 | port = 53
  | ^^^^
unknown field `port`, expected one of `interval_secs`, `probe_domain`, `timeout_ms`, `failure_threshold`
)"},
    {"top-level keys are case-sensitive", "Daemon = {}\n",
     R"(TOML parse error at line 1, column 1
  |
1 | Daemon = {}
  | ^^^^^^
unknown field `Daemon`, expected one of `daemon`, `listeners`, `upstream`, `routing`, `dnssec`, `failure`, `policy`, `local_zone`, `health`, `limits`, `logging`
)"},
    {"one-key list", "[dnssec]\nmod = \"disabled\"\n",
     R"(TOML parse error at line 2, column 1
  |
2 | mod = "disabled"
  | ^^^
unknown field `mod`, expected `mode`
)"},
    {"two-key list", "[logging]\nlvl = \"info\"\n",
     R"(TOML parse error at line 2, column 1
  |
2 | lvl = "info"
  | ^^^
unknown field `lvl`, expected `level` or `debug_queries`
)"},
    {"unknown enumeration name, two names", "[dnssec]\nmode = \"strict\"\n",
     R"(TOML parse error at line 2, column 8
  |
2 | mode = "strict"
  |        ^^^^^^^^
unknown variant `strict`, expected `disabled` or `validate_when_present`
)"},
    {"enumeration names are case-sensitive", UP "transport = \"DoH\"\n",
     R"(TOML parse error at line 3, column 13
  |
3 | transport = "DoH"
  |             ^^^^^
unknown variant `DoH`, expected one of `doh`, `dot`, `doq`, `udp`, `tcp`
)"},
    {"a list written as a single table", "[upstream]\nname = \"a\"\n",
     R"(TOML parse error at line 1, column 1
  |
1 | [upstream]
  | ^^^^^^^^^^
invalid type: map, expected a sequence
)"},
    {"a date-time for a list", "[policy]\nblock_files = 1979-05-27\n",
     R"(TOML parse error at line 2, column 15
  |
2 | block_files = 1979-05-27
  |               ^^^^^^^^^^
invalid type: map, expected a sequence
)"},
    {"missing required keys name the first, at the entry's header", "[[upstream]]\ngroup = \"g\"\n",
     R"(TOML parse error at line 1, column 1
  |
1 | [[upstream]]
  | ^^^^^^^^^^^^
missing field `name`
)"},
    {"an undeclared key wins over a missing one", "[[upstream]]\nfoo = 1\n",
     R"(TOML parse error at line 2, column 1
  |
2 | foo = 1
  | ^^^
unknown field `foo`, expected one of `name`, `transport`, `hostname`, `bootstrap_ips`, `port`, `group`, `address`, `experimental`
)"},
    {"record without rtype and value names rtype",
     "[[local_zone]]\nname = \"lan\"\n[[local_zone.record]]\nname = \"a\"\n",
     R"(TOML parse error at line 3, column 1
  |
3 | [[local_zone.record]]
  | ^^^^^^^^^^^^^^^^^^^^^
missing field `rtype`
)"},
    {"port above 16 bits", UP "transport = \"dot\"\nport = 70000\n",
     R"(TOML parse error at line 4, column 8
  |
4 | port = 70000
  |        ^^^^^
invalid value: integer `70000`, expected u16
)"},
    {"negative port", UP "transport = \"dot\"\nport = -1\n",
     R"(TOML parse error at line 4, column 8
  |
4 | port = -1
  |        ^^
invalid value: integer `-1`, expected u16
)"},
    {"ttl above 32 bits",
     "[[local_zone]]\nname = \"lan\"\nrecord = [{name = \"a\", rtype = \"A\", value = \"1.2.3.4\", ttl = "
     "4294967296}]\n",
     R"(TOML parse error at line 3, column 62
  |
3 | record = [{name = "a", rtype = "A", value = "1.2.3.4", ttl = 4294967296}]
  |                                                              ^^^^^^^^^^
invalid value: integer `4294967296`, expected u32
)"},
    {"negative machine word", "[limits]\nmax_rules = -5\n",
     R"(TOML parse error at line 2, column 13
  |
2 | max_rules = -5
  |             ^^
invalid value: integer `-5`, expected usize
)"},
    {"negative u64", "[listeners]\ntcp_timeout_secs = -8\n",
     R"(TOML parse error at line 2, column 20
  |
2 | tcp_timeout_secs = -8
  |                    ^^
invalid value: integer `-8`, expected u64
)"},
    {"float for an integer key", "[health]\ntimeout_ms = 1.5\n",
     R"(TOML parse error at line 2, column 14
  |
2 | timeout_ms = 1.5
  |              ^^^
invalid type: floating point `1.5`, expected u64
)"},
    {"float without fraction keeps .0", "[health]\ninterval_secs = 30.0\n",
     R"(TOML parse error at line 2, column 17
  |
2 | interval_secs = 30.0
  |                 ^^^^
invalid type: floating point `30.0`, expected u64
)"},
    {"float in plain notation, fewest digits", "[health]\ninterval_secs = 1e-7\n",
     R"(TOML parse error at line 2, column 17
  |
2 | interval_secs = 1e-7
  |                 ^^^^
invalid type: floating point `0.0000001`, expected u64
)"},
    {"large float without exponent", "[health]\ninterval_secs = 1.5e20\n",
     R"(TOML parse error at line 2, column 17
  |
2 | interval_secs = 1.5e20
  |                 ^^^^^^
invalid type: floating point `150000000000000000000.0`, expected u64
)"},
    {"array for an integer key", "[health]\ninterval_secs = [-inf]\n",
     R"(TOML parse error at line 2, column 17
  |
2 | interval_secs = [-inf]
  |                 ^^^^^^
invalid type: sequence, expected u64
)"},
    {"negative infinity", "[health]\ntimeout_ms = -inf\n",
     R"(TOML parse error at line 2, column 14
  |
2 | timeout_ms = -inf
  |              ^^^^
invalid type: floating point `-inf`, expected u64
)"},
    {"nan", "[health]\ntimeout_ms = -nan\n",
     R"(TOML parse error at line 2, column 14
  |
2 | timeout_ms = -nan
  |              ^^^^
invalid type: floating point `NaN`, expected u64
)"},
    {"string for a flag, escaped", "[logging]\ndebug_queries = \"a\\\"b\\\\c\\td\"\n",
     R"(TOML parse error at line 2, column 17
  |
2 | debug_queries = "a\"b\\c\td"
  |                 ^^^^^^^^^^^^
invalid type: string "a\"b\\c\td", expected a boolean
)"},
    {"integer for a section", "health = 5\n",
     R"(TOML parse error at line 1, column 10
  |
1 | health = 5
  |          ^
invalid type: integer `5`, expected struct HealthConfig
)"},
    {"boolean for text", "[logging]\nlevel = true\n",
     R"(TOML parse error at line 2, column 9
  |
2 | level = true
  |         ^^^^
invalid type: boolean `true`, expected a string
)"},
    {"integer for a path", "[daemon]\naudit_log = 7\n",
     R"(TOML parse error at line 2, column 13
  |
2 | audit_log = 7
  |             ^
invalid type: integer `7`, expected path string
)"},
    {"one string for a list", "[listeners]\nudp = \"127.0.0.1:53\"\n",
     R"(TOML parse error at line 2, column 7
  |
2 | udp = "127.0.0.1:53"
  |       ^^^^^^^^^^^^^^
invalid type: string "127.0.0.1:53", expected a sequence
)"},
    {"host name in a socket address", "[listeners]\nudp = [\"localhost:53\"]\n",
     R"(TOML parse error at line 2, column 8
  |
2 | udp = ["localhost:53"]
  |        ^^^^^^^^^^^^^^
invalid socket address syntax
)"},
    {"integer for a socket address", "[listeners]\ntcp = [53]\n",
     R"(TOML parse error at line 2, column 8
  |
2 | tcp = [53]
  |        ^^
invalid type: integer `53`, expected socket address
)"},
    {"port in an IP address", UP "transport = \"dot\"\nbootstrap_ips = [\"1.1.1.1:53\"]\n",
     R"(TOML parse error at line 4, column 18
  |
4 | bootstrap_ips = ["1.1.1.1:53"]
  |                  ^^^^^^^^^^^^
invalid IP address syntax
)"},
    {"integer for an IP address", UP "transport = \"dot\"\nbootstrap_ips = [1]\n",
     R"(TOML parse error at line 4, column 18
  |
4 | bootstrap_ips = [1]
  |                  ^
invalid type: integer `1`, expected IP address
)"},
    {"enumeration as an empty table", UP "transport = {}\n",
     R"(TOML parse error at line 3, column 13
  |
3 | transport = {}
  |             ^^
wanted exactly 1 element, found 0 elements
)"},
    {"enumeration as a table of two", UP "transport = { doh = {}, dot = {} }\n",
     R"(TOML parse error at line 3, column 13
  |
3 | transport = { doh = {}, dot = {} }
  |             ^^^^^^^^^^^^^^^^^^^^^^
wanted exactly 1 element, more than 1 element
)"},
    {"enumeration entry holding an integer", UP "transport = { doh = 1 }\n",
     R"(TOML parse error at line 3, column 21
  |
3 | transport = { doh = 1 }
  |                     ^
expected table, found integer
)"},
    {"enumeration entry holding a string", UP "transport = { doh = \"x\" }\n",
     R"(TOML parse error at line 3, column 21
  |
3 | transport = { doh = "x" }
  |                     ^^^
expected table, found string
)"},
    {"enumeration entry holding a non-empty table", UP "transport = { doh = { a = 1 } }\n",
     R"(TOML parse error at line 3, column 21
  |
3 | transport = { doh = { a = 1 } }
  |                     ^^^^^^^^^
expected empty table
)"},
    {"enumeration entry holding a non-empty array", UP "transport = { doh = [1] }\n",
     R"(TOML parse error at line 3, column 21
  |
3 | transport = { doh = [1] }
  |                     ^^^
expected empty array
)"},
    {"enumeration table key outside the names", UP "transport = { DoT = {} }\n",
     R"(TOML parse error at line 3, column 15
  |
3 | transport = { DoT = {} }
  |               ^^^
unknown variant `DoT`, expected one of `doh`, `dot`, `doq`, `udp`, `tcp`
)"},
    {"enumeration as an integer", UP "transport = 5\n",
     R"(TOML parse error at line 3, column 13
  |
3 | transport = 5
  |             ^
wanted string or table
)"},
    {"enumeration as an array", "[policy]\nrebinding = [\"off\"]\n",
     R"(TOML parse error at line 2, column 13
  |
2 | rebinding = ["off"]
  |             ^^^^^^^
wanted string or table
)"},
    {"positional daemon too short", "daemon = []\n",
     R"(TOML parse error at line 1, column 10
  |
1 | daemon = []
  |          ^^
invalid length 0, expected struct DaemonConfig with 2 elements
)"},
    {"positional failure too short", "failure = []\n",
     R"(TOML parse error at line 1, column 11
  |
1 | failure = []
  |           ^^
invalid length 1, expected struct FailureConfig with 3 elements
)"},
    {"positional upstream entry too short", "upstream = [[\"a\", \"doh\"]]\n",
     R"(TOML parse error at line 1, column 13
  |
1 | upstream = [["a", "doh"]]
  |             ^^^^^^^^^^^^
invalid length 2, expected struct UpstreamConfig with 8 elements
)"},
    {"positional element of the wrong kind", "health = [\"10\"]\n",
     R"(TOML parse error at line 1, column 11
  |
1 | health = ["10"]
  |           ^^^^
invalid type: string "10", expected u64
)"},
    {"date-time for a section", "health = 1979-05-27\n",
     R"(TOML parse error at line 1, column 10
  |
1 | health = 1979-05-27
  |          ^^^^^^^^^^
unknown field `$__toml_private_datetime`, expected one of `interval_secs`, `probe_domain`, `timeout_ms`, `failure_threshold`
)"},
    {"a table made by dotted keys points at its key", "[[local_zone]]\nname = \"lan\"\nrecord.name = \"a\"\n",
     R"(TOML parse error at line 3, column 1
  |
3 | record.name = "a"
  | ^^^^^^
invalid type: map, expected a sequence
)"},
    {"unknown key under a dotted section", "logging.lvl = 1\n",
     R"(TOML parse error at line 1, column 9
  |
1 | logging.lvl = 1
  |         ^^^
unknown field `lvl`, expected `level` or `debug_queries`
)"},
    {"the first problem in text order wins", "[logging]\nlevel = 1\n[health]\nbogus = 2\n",
     R"(TOML parse error at line 2, column 9
  |
2 | level = 1
  |         ^
invalid type: integer `1`, expected a string
)"},
    // The reader's own errors.
    {"key repeated in a table", "[logging]\nlevel = \"info\"\nlevel = \"debug\"\n",
     R"(TOML parse error at line 3, column 1
  |
3 | level = "debug"
  | ^
duplicate key `level` in table `logging`
)"},
    {"table header repeated", "[logging]\n[logging]\n",
     R"(TOML parse error at line 2, column 1
  |
2 | [logging]
  | ^
duplicate key `logging` in document root
)"},
    {"dotted key through a value", "failure = 1\nfailure.mode = \"x\"\n",
     R"(TOML parse error at line 2, column 1
  |
2 | failure.mode = "x"
  | ^
dotted key `failure.mode` attempted to extend non-table type (integer)
)"},
    {"dotted key extending a value inside a section names the whole key",
     "[logging]\nlevel = \"info\"\nlevel.x = 1\n",
     R"(TOML parse error at line 3, column 1
  |
3 | level.x = 1
  | ^
dotted key `level.x` attempted to extend non-table type (string)
)"},
    {"unquoted enumeration name", UP "transport = doh\n",
     R"(TOML parse error at line 3, column 13
  |
3 | transport = doh
  |             ^
invalid string
expected `"`, `'`
)"},
    {"a syntax error late in the text beats an earlier unknown key",
     "bogus = 1\n[health]\ninterval_secs = 5 5\n",
     R"(TOML parse error at line 3, column 19
  |
3 | interval_secs = 5 5
  |                   ^
expected newline, `#`
)"},
    {"error at the end of the text", "bogus = 1\n[health]\ninterval_secs = ",
     R"(TOML parse error at line 3, column 17
  |
3 | interval_secs = 
  |                 ^
invalid string
expected `"`, `'`
)"},
    {"column counts characters before a non-ASCII one",
     "[policy]\nblock_domains = [\"\xC3\xA9\xC3\xA9\", 5]\n",
     "TOML parse error at line 2, column 24\n"
     "  |\n"
     "2 | block_domains = [\"\xC3\xA9\xC3\xA9\", 5]\n"
     "  |                        ^\n"
     "invalid type: integer `5`, expected a string\n"},
    {"carets cut at the end of the line", "[policy]\nblock_domains = \"\"\"ab\ncd\"\"\"\n",
     R"(TOML parse error at line 2, column 17
  |
2 | block_domains = """ab
  |                 ^^^^^
invalid type: string "ab\ncd", expected a sequence
)"},
    {"line numbers of two digits widen the gutter", "\n\n\n\n\n\n\n\n\n[logging]\nlevel = 2\n",
     R"(TOML parse error at line 11, column 9
   |
11 | level = 2
   |         ^
invalid type: integer `2`, expected a string
)"},
    {"carriage return is not part of the line", "[logging]\r\nlevel = 2\r\n",
     R"(TOML parse error at line 2, column 9
  |
2 | level = 2
  |         ^
invalid type: integer `2`, expected a string
)"},
};

#undef UP

}  // namespace

// Each case must fail and match its rendering byte for byte, so a change to wording, column
// counting, caret width or gutter width shows up as a named failing case.
TEST(ConfigReading, EveryMessageRenderedWithItsPosition) {
  for (const auto& c : kErrorCases) {
    // read_toml reports failure as a plain string, unlike Config::from_toml_str, which wraps it in
    // an Error.
    auto result = read_toml(c.toml);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.rendered) << c.name;
  }
}

TEST(ConfigReading, FromTomlStrWrapsTheRenderingAsOneDetail) {
  auto result = Config::from_toml_str("[logging]\nlevel = 2\n[[upstream]]\nname = 1\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), tarndns::core::ErrorKind::ConfigInvalid);
  ASSERT_EQ(result.error().details().size(), 1u);
  EXPECT_EQ(result.error().details()[0], R"(TOML parse error: TOML parse error at line 2, column 9
  |
2 | level = 2
  |         ^
invalid type: integer `2`, expected a string
)");
}

// No text at all yields Config{} with its single default UDP listener and the "default" routing
// group.
TEST(ConfigReading, EmptyTextIsTheAllDefaultConfig) {
  auto result = read_toml("");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, Config{});
  EXPECT_EQ(result->listeners.udp.size(), 1u);
  EXPECT_EQ(result->listeners.udp[0].to_string(), "127.0.0.1:5300");
  EXPECT_EQ(result->routing.default_group, "default");
}

// Empty arrays and headers with no keys read the same as leaving those sections out.
TEST(ConfigReading, EmptySectionsEqualAbsentOnes) {
  auto result = read_toml(
      "local_zone = []\nupstream = []\n[health]\n[daemon]\n[listeners]\n[routing]\n[dnssec]\n"
      "[failure]\n[policy]\n[limits]\n[logging]\n");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Config{});
}

// This covers every key of every section. The second upstream uses the table form of an
// enumeration, and its unset port stays empty while address is set. A split's internal flag stays
// true unless written false. failure.mode takes arbitrary text. The relative status_socket stays
// as written because read_toml does not resolve paths.
TEST(ConfigReading, EveryKeyReadsIntoItsField) {
  auto result = read_toml(R"(
[daemon]
status_socket = "run/status.sock"
audit_log = "/var/log/audit.jsonl"

[listeners]
udp = ["127.0.0.1:53", "[::1]:53"]
tcp = []
allow_non_loopback = true
tcp_timeout_secs = 3

[[upstream]]
name = "q9"
transport = "dot"
hostname = "dns.quad9.net"
bootstrap_ips = ["9.9.9.9", "2620:fe::fe"]
port = 8853
group = "secure"
experimental = true

[[upstream]]
name = "lan"
transport = { udp = [] }
address = "192.168.1.1:53"

[routing]
default_group = "secure"
[[routing.split]]
suffix = "corp.example"
group = "default"
[[routing.split]]
suffix = "lab.example"
group = "default"
internal = false

[dnssec]
mode = "validate_when_present"

[failure]
mode = "other"
fallback_group = "default"
allow_plaintext_upstreams = true

[policy]
block_files = ["lists/a.txt"]
block_domains = ["*.ads.example", "ads.example"]
allow_domains = ["ok.example"]
block_response = "zero_ip"
cname_cloaking = false
rebinding = "warn"
rebinding_allow_suffixes = ["lan"]

[[local_zone]]
name = "lan"
authoritative = false
[[local_zone.record]]
name = "@"
rtype = "A"
value = "10.0.0.1"
ttl = 60
[[local_zone]]
name = "home"

[health]
interval_secs = 10
probe_domain = "probe.example"
timeout_ms = 500
failure_threshold = 5

[limits]
max_list_bytes = 1024
max_rules = 10
query_timeout_ms = 700
cache_size = 0

[logging]
level = "debug,tarndns=trace"
debug_queries = true
)");
  ASSERT_TRUE(result.has_value()) << result.error();
  const Config& c = *result;
  EXPECT_EQ(c.daemon.status_socket, "run/status.sock");
  EXPECT_EQ(c.daemon.audit_log, "/var/log/audit.jsonl");
  ASSERT_EQ(c.listeners.udp.size(), 2u);
  EXPECT_EQ(c.listeners.udp[1].to_string(), "[::1]:53");
  // An explicit empty list is kept empty rather than replaced by the default listener.
  EXPECT_TRUE(c.listeners.tcp.empty());
  EXPECT_TRUE(c.listeners.allow_non_loopback);
  EXPECT_EQ(c.listeners.tcp_timeout_secs, 3u);
  ASSERT_EQ(c.upstream.size(), 2u);
  EXPECT_EQ(c.upstream[0].name, "q9");
  EXPECT_EQ(c.upstream[0].transport, tarndns::core::Transport::Dot);
  EXPECT_EQ(c.upstream[0].hostname, "dns.quad9.net");
  ASSERT_EQ(c.upstream[0].bootstrap_ips.size(), 2u);
  EXPECT_EQ(c.upstream[0].bootstrap_ips[1].to_string(), "2620:fe::fe");
  EXPECT_EQ(c.upstream[0].port, 8853);
  EXPECT_EQ(c.upstream[0].group, "secure");
  // A dot upstream without address leaves it unset; the reader does not require or derive it.
  EXPECT_FALSE(c.upstream[0].address.has_value());
  EXPECT_TRUE(c.upstream[0].experimental);
  EXPECT_EQ(c.upstream[1].transport, tarndns::core::Transport::Udp);
  EXPECT_EQ(c.upstream[1].group, "default");
  EXPECT_EQ(c.upstream[1].address->to_string(), "192.168.1.1:53");
  EXPECT_FALSE(c.upstream[1].port.has_value());
  EXPECT_EQ(c.routing.default_group, "secure");
  ASSERT_EQ(c.routing.split.size(), 2u);
  EXPECT_TRUE(c.routing.split[0].internal);
  EXPECT_FALSE(c.routing.split[1].internal);
  EXPECT_EQ(c.dnssec.mode, tarndns::core::DnssecMode::ValidateWhenPresent);
  EXPECT_EQ(c.failure.mode, "other");
  EXPECT_EQ(c.failure.fallback_group, "default");
  EXPECT_TRUE(c.failure.allow_plaintext_upstreams);
  EXPECT_EQ(c.policy.block_files, std::vector<std::string>{"lists/a.txt"});
  EXPECT_EQ(c.policy.block_domains.size(), 2u);
  EXPECT_EQ(c.policy.block_response, tarndns::core::BlockResponse::ZeroIp);
  EXPECT_FALSE(c.policy.cname_cloaking);
  EXPECT_EQ(c.policy.rebinding, tarndns::core::RebindingMode::Warn);
  EXPECT_EQ(c.policy.rebinding_allow_suffixes, std::vector<std::string>{"lan"});
  ASSERT_EQ(c.local_zone.size(), 2u);
  EXPECT_FALSE(c.local_zone[0].authoritative);
  ASSERT_EQ(c.local_zone[0].record.size(), 1u);
  EXPECT_EQ(c.local_zone[0].record[0].ttl, 60u);
  EXPECT_TRUE(c.local_zone[1].authoritative);
  EXPECT_TRUE(c.local_zone[1].record.empty());
  EXPECT_EQ(c.health.interval_secs, 10u);
  EXPECT_EQ(c.health.probe_domain, "probe.example");
  EXPECT_EQ(c.health.timeout_ms, 500u);
  EXPECT_EQ(c.health.failure_threshold, 5u);
  EXPECT_EQ(c.limits.max_list_bytes, 1024u);
  EXPECT_EQ(c.limits.max_rules, 10u);
  EXPECT_EQ(c.limits.query_timeout_ms, 700u);
  EXPECT_EQ(c.limits.cache_size, 0u);
  EXPECT_EQ(c.logging.level, "debug,tarndns=trace");
  EXPECT_TRUE(c.logging.debug_queries);
}

// Absent keys take their defaults, but a list written as empty stays empty. Here tcp is emptied
// while the absent udp takes default_listen. A record with an empty value is accepted by the
// reader.
TEST(ConfigReading, DefaultsFillWhatIsAbsent) {
  auto result = read_toml(R"(
[listeners]
tcp = []
[[upstream]]
name = "a"
transport = "doh"
[[routing.split]]
suffix = "corp"
group = "g"
[[local_zone]]
name = "lan"
[[local_zone.record]]
name = "x"
rtype = "TXT"
value = ""
)");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->listeners.udp, tarndns::core::default_listen());
  EXPECT_TRUE(result->listeners.tcp.empty());
  EXPECT_EQ(result->upstream[0].group, "default");
  EXPECT_FALSE(result->upstream[0].hostname.has_value());
  EXPECT_TRUE(result->routing.split[0].internal);
  EXPECT_TRUE(result->local_zone[0].authoritative);
  EXPECT_EQ(result->local_zone[0].record[0].ttl, 300u);
  EXPECT_EQ(result->failure.mode, "fail_closed");
  // A wholly absent [health] section compares equal to a default HealthConfig.
  EXPECT_EQ(result->health, tarndns::core::HealthConfig{});
}

// A transport can be written as a quoted name, or as a table holding one name mapped to an empty
// table or an empty array.
TEST(ConfigReading, EnumerationForms) {
  for (const char* form : {"\"doh\"", "{ doh = {} }", "{ doh = [] }"}) {
    auto result = read_toml(std::string("[[upstream]]\nname = \"a\"\ntransport = ") + form + "\n");
    ASSERT_TRUE(result.has_value()) << form << "\n" << result.error();
    EXPECT_EQ(result->upstream[0].transport, tarndns::core::Transport::Doh) << form;
  }
  // A [upstream.transport.tcp] header builds that same one-entry table form for the last
  // [[upstream]] entry.
  auto header_form = read_toml("[[upstream]]\nname = \"a\"\n[upstream.transport.tcp]\n");
  ASSERT_TRUE(header_form.has_value()) << header_form.error();
  EXPECT_EQ(header_form->upstream[0].transport, tarndns::core::Transport::Tcp);
}

// A section or entry can also be given as an array matched to the fields in order. Here [10] sets
// only interval_secs and the other health fields keep their defaults.
TEST(ConfigReading, PositionalForms) {
  auto short_health = read_toml("health = [10]\n");
  ASSERT_TRUE(short_health.has_value()) << short_health.error();
  EXPECT_EQ(short_health->health.interval_secs, 10u);
  EXPECT_EQ(short_health->health.probe_domain, tarndns::core::default_probe_domain());
  EXPECT_EQ(short_health->health.timeout_ms, 3000u);

  // A fifth element beyond HealthConfig's four fields is ignored instead of being refused.
  auto long_health = read_toml("health = [1, \"p.example\", 2, 3, \"ignored\"]\n");
  ASSERT_TRUE(long_health.has_value()) << long_health.error();
  // The aggregate order is interval_secs, probe_domain, timeout_ms, failure_threshold, which is
  // also the order the unknown-key message lists them in.
  EXPECT_EQ(long_health->health, (tarndns::core::HealthConfig{1, "p.example", 2, 3}));

  // Seven elements fill everything but experimental, which keeps its default of false; a
  // two-element entry is refused in the error table.
  auto upstream =
      read_toml("upstream = [[\"a\", \"dot\", \"h\", [\"1.1.1.1\"], 853, \"g\", \"1.2.3.4:53\"]]\n");
  ASSERT_TRUE(upstream.has_value()) << upstream.error();
  EXPECT_EQ(upstream->upstream[0].port, 853);
  EXPECT_EQ(upstream->upstream[0].address->to_string(), "1.2.3.4:53");
  EXPECT_FALSE(upstream->upstream[0].experimental);
}

// 65535 is the largest port accepted, since 70000 fails in the error table. max_rules accepts up
// to the largest signed 64-bit integer, the TOML integer limit. One more fails inside the TOML
// reader as an invalid integer, not with a usize range message.
TEST(ConfigReading, IntegerLimitsAtTheEdges) {
  auto ok = read_toml(
      "[[upstream]]\nname = \"a\"\ntransport = \"dot\"\nport = 65535\n"
      "[limits]\nmax_rules = 9223372036854775807\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->upstream[0].port, 65535);
  EXPECT_EQ(ok->limits.max_rules, 9223372036854775807u);
  auto too_big = read_toml("[limits]\nmax_rules = 9223372036854775808\n");
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(too_big.error().find("invalid integer"), std::string::npos) << too_big.error();
}

// describe_float prints the shortest digits that round-trip, in plain notation with no exponent,
// and adds ".0" to whole numbers. The largest double therefore expands to 17 significant digits
// followed by 292 zeros. The smallest subnormal becomes "0." with 323 zeros and then 5. The sign
// of negative zero is kept.
TEST(ConfigReading, FloatsInPlainNotationWithTheFewestDigits) {
  using tarndns::core::config_detail::describe_float;
  EXPECT_EQ(describe_float(1.7976931348623157e308), "17976931348623157" + std::string(292, '0') + ".0");
  EXPECT_EQ(describe_float(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(describe_float(-0.0), "-0.0");
  EXPECT_EQ(describe_float(-2.5e-3), "-0.0025");
  EXPECT_EQ(describe_float(123456789.125), "123456789.125");
  // The sum is not exactly 0.3, and the shortest round-tripping digits show the difference.
  EXPECT_EQ(describe_float(0.1 + 0.2), "0.30000000000000004");
}
