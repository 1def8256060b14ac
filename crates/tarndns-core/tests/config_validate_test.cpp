// Validation: every rule, its exact message, and the order of the list.
#include <gtest/gtest.h>

#include "config/reading.hpp"
#include "tarndns/core/config.hpp"

using tarndns::core::Config;
using tarndns::core::ErrorKind;

namespace {

// A valid encrypted upstream in group "default", for cases about other rules.
#define DOT_UPSTREAM                                                                            \
  "[[upstream]]\nname = \"u\"\ntransport = \"dot\"\nhostname = \"h.example\"\nbootstrap_ips = " \
  "[\"1.1.1.1\"]\n"

// Reads the TOML text and then validates it as a separate step, so each case checks only
// validation rules. It returns an empty list when validation passes. Otherwise it returns the
// problems in the order validate produced them. A read failure is recorded as a test failure and
// returns a one-entry sentinel list instead, so the caller's comparison fails too rather than
// matching a case that expects no problems.
std::vector<std::string> problems_of(const std::string& toml) {
  auto config = tarndns::core::config_detail::read_toml(toml);
  if (!config) {
    ADD_FAILURE() << "case does not read:\n" << config.error();
    // Returning an empty list here would silently equal the expectation of every passing case and
    // hide the read error.
    return {"<unreadable>"};
  }
  // validate collects every broken rule into one error rather than stopping at the first, which is
  // why a whole list is compared below.
  auto result = config->validate();
  if (result) return {};
  // A failed result with an empty details list would come back as {} and look like success to the
  // caller, so both the kind and non-emptiness are checked here.
  EXPECT_EQ(result.error().kind(), ErrorKind::ConfigInvalid);
  EXPECT_FALSE(result.error().details().empty());
  return result.error().details();
}

// One table row: name labels the failure output, toml is the full input, and problems is the exact
// ordered list expected, where empty means the input must validate.
struct Case {
  const char* name;
  std::string toml;
  std::vector<std::string> problems;
};

// Shared tail of the message for a udp or tcp upstream without the opt-in; the rows prefix it with
// "upstream '<name>': ". The adjacent literals join into one string.
const std::string kPlainOptIn =
    "plaintext transport requires failure.allow_plaintext_upstreams = true (explicit opt-in; TarnDNS never "
    "falls "
    "back to plaintext silently)";
// Follows "listener <address>", where the address is echoed exactly as written in the config.
const std::string kListenerTail =
    " is not loopback; set listeners.allow_non_loopback = true to serve a network (spec §11)";

// Builds the valid DOT upstream plus zone "lan" holding one record "r", so any reported problem
// comes from that record alone and carries the prefix "zone 'lan' record 'r': ". rtype and value
// are pasted into TOML basic strings unescaped, so TOML escapes in them are decoded first: the C++
// text "\\t" reaches validation as a tab.
std::string zone_with(const std::string& rtype, const std::string& value) {
  return DOT_UPSTREAM "[[local_zone]]\nname = \"lan\"\n[[local_zone.record]]\nname = \"r\"\nrtype = \"" +
         rtype + "\"\nvalue = \"" + value + "\"\n";
}

std::vector<Case> cases() {
  return {
      {"empty configuration", "", {"no upstreams and no local zones configured; nothing to serve"}},
      {"a valid minimal configuration", DOT_UPSTREAM, {}},
      {"only a local zone is enough", "[[local_zone]]\nname = \"lan\"\n", {}},
      {"duplicate plain upstreams without address or opt-in",
       "[[upstream]]\nname = \"p\"\ntransport = \"udp\"\n[[upstream]]\nname = \"p\"\ntransport = \"udp\"\n",
       {"upstream 'p': " + kPlainOptIn, "upstream 'p': plain transport requires 'address'",
        "duplicate upstream name 'p'", "upstream 'p': " + kPlainOptIn,
        "upstream 'p': plain transport requires 'address'"}},
      {"every repeat of a name is reported",
       DOT_UPSTREAM DOT_UPSTREAM DOT_UPSTREAM,
       {"duplicate upstream name 'u'", "duplicate upstream name 'u'"}},
      {"plain upstream with opt-in and address passes",
       "[failure]\nallow_plaintext_upstreams = true\n[[upstream]]\nname = \"p\"\ntransport = \"tcp\"\n"
       "address = \"127.0.0.1:53\"\n",
       {}},
      {"plain upstream ignores hostname and bootstrap addresses",
       "[failure]\nallow_plaintext_upstreams = true\n[[upstream]]\nname = \"p\"\ntransport = \"udp\"\n"
       "address = \"127.0.0.1:53\"\nhostname = \"x\"\nbootstrap_ips = [\"1.1.1.1\"]\n",
       {}},
      {"encrypted upstream with every problem",
       "[[upstream]]\nname = \"q\"\ntransport = \"doq\"\naddress = \"1.2.3.4:853\"\n",
       {"upstream 'q': doq requires a hostname for TLS validation",
        "upstream 'q': encrypted transports require bootstrap_ips so the endpoint is never resolved over "
        "plaintext "
        "DNS",
        "upstream 'q': 'address' is only for plain transports; use hostname + bootstrap_ips",
        "upstream 'q': DoQ is experimental; set experimental = true to acknowledge (spec §15)"}},
      {"doh names its transport",
       "[[upstream]]\nname = \"w\"\ntransport = \"doh\"\nbootstrap_ips = [\"1.1.1.1\"]\n",
       {"upstream 'w': doh requires a hostname for TLS validation"}},
      {"acknowledged doq passes",
       "[[upstream]]\nname = \"q\"\ntransport = \"doq\"\nhostname = \"h\"\nbootstrap_ips = [\"::1\"]\n"
       "experimental = true\n",
       {}},
      {"default group without upstreams",
       "[routing]\ndefault_group = \"main\"\n" DOT_UPSTREAM,
       {"routing.default_group 'main' has no upstreams"}},
      {"group names compare exactly",
       "[routing]\ndefault_group = \"Default\"\n" DOT_UPSTREAM,
       {"routing.default_group 'Default' has no upstreams"}},
      {"only local zones: split groups and fallback are unknown, the default group is not checked",
       "[routing]\ndefault_group = \"nowhere\"\n[[routing.split]]\nsuffix = \"corp.example\"\ngroup = \"g\"\n"
       "[failure]\nfallback_group = \"fb\"\n[[local_zone]]\nname = \"lan\"\n",
       {"split rule for 'corp.example' routes to unknown group 'g'",
        "failure.fallback_group 'fb' has no upstreams"}},
      {"a split rule with a bad suffix still has its group looked up",
       DOT_UPSTREAM
       "[[routing.split]]\nsuffix = \"*.corp\"\ngroup = \"x\"\n[[routing.split]]\nsuffix = \"ok.corp\"\n"
       "group = \"default\"\n",
       {"split rule suffix '*.corp' is not a valid domain",
        "split rule for '*.corp' routes to unknown group 'x'"}},
      {"a group of any upstream counts, even a broken one",
       "[[upstream]]\nname = \"b\"\ntransport = \"dot\"\ngroup = \"g\"\n" DOT_UPSTREAM
       "[failure]\nfallback_group = \"g\"\n",
       {"upstream 'b': dot requires a hostname for TLS validation",
        "upstream 'b': encrypted transports require bootstrap_ips so the endpoint is never resolved over "
        "plaintext "
        "DNS"}},
      {"failure mode in capitals",
       DOT_UPSTREAM "[failure]\nmode = \"FAIL_CLOSED\"\n",
       {"failure.mode 'FAIL_CLOSED' is not implemented; only 'fail_closed' ships in this version (spec §33: "
        "never "
        "silently fall back)"}},
      {"no listeners at all",
       DOT_UPSTREAM "[listeners]\nudp = []\ntcp = []\n",
       {"no UDP or TCP listeners configured; the daemon would serve nothing"}},
      {"non-loopback listeners, each occurrence",
       DOT_UPSTREAM
       "[listeners]\nudp = [\"0.0.0.0:53\", \"127.8.9.10:53\", \"[::1]:53\", \"[::ffff:127.0.0.1]:53\"]\n"
       "tcp = [\"0.0.0.0:53\", \"[2001:db8::1]:53\"]\n",
       {"listener 0.0.0.0:53" + kListenerTail, "listener [::ffff:127.0.0.1]:53" + kListenerTail,
        "listener 0.0.0.0:53" + kListenerTail, "listener [2001:db8::1]:53" + kListenerTail}},
      {"non-loopback listeners allowed",
       DOT_UPSTREAM "[listeners]\nudp = [\"0.0.0.0:53\"]\ntcp = [\"[::]:53\"]\nallow_non_loopback = true\n",
       {}},
      {"policy domains: wildcards allowed there only",
       DOT_UPSTREAM
       "[policy]\nblock_domains = [\"*.ads.example\", \"*.\", \"bad name\"]\n"
       "allow_domains = [\"ok.example\", \"*\"]\nrebinding_allow_suffixes = [\"*.corp.example\", "
       "\"corp.example\"]\n",
       {"policy domain '*.' is not a valid domain", "policy domain 'bad name' is not a valid domain",
        "policy domain '*' is not a valid domain",
        "rebinding_allow_suffix '*.corp.example' is not a valid domain"}},
      {"a bad zone name skips its records",
       DOT_UPSTREAM
       "[[local_zone]]\nname = \"*.lan\"\n[[local_zone.record]]\nname = \"r\"\nrtype = \"BOGUS\"\n"
       "value = \"\"\n",
       {"local zone '*.lan' is not a valid domain"}},
      {"interval and rule limit both zero",
       DOT_UPSTREAM "[health]\ninterval_secs = 0\n[limits]\nmax_rules = 0\n",
       {"health.interval_secs must be > 0", "limits.max_rules and limits.max_list_bytes must be > 0"}},
      {"both limits zero give one message",
       DOT_UPSTREAM "[limits]\nmax_rules = 0\nmax_list_bytes = 0\n",
       {"limits.max_rules and limits.max_list_bytes must be > 0"}},
      {"bad probe domain",
       DOT_UPSTREAM "[health]\nprobe_domain = \"bad..example\"\n",
       {"health.probe_domain 'bad..example' invalid"}},
      {"values validation leaves alone may be zero or empty",
       DOT_UPSTREAM
       "[listeners]\ntcp_timeout_secs = 0\n[health]\ntimeout_ms = 0\nfailure_threshold = 0\n"
       "[limits]\nquery_timeout_ms = 0\ncache_size = 0\n[logging]\nlevel = \"\"\n[daemon]\naudit_log = \"\"\n"
       "[policy]\nblock_files = [\"\"]\n",
       {}},
      {"problems in every section come in rule order, not file order",
       "[limits]\nmax_list_bytes = 0\n[health]\nprobe_domain = \"\"\ninterval_secs = 0\n"
       "[[local_zone]]\nname = \"lan\"\n[[local_zone.record]]\nname = \"r\"\nrtype = \"a\"\nvalue = \"x\"\n"
       "[policy]\nrebinding_allow_suffixes = [\"\"]\nblock_domains = [\"\"]\n"
       "[listeners]\nudp = [\"10.0.0.1:53\"]\n[failure]\nmode = \"open\"\nfallback_group = \"fb\"\n"
       "[[routing.split]]\nsuffix = \"\"\ngroup = \"g\"\n[routing]\n"
       "[[upstream]]\nname = \"x\"\ntransport = \"tcp\"\naddress = \"127.0.0.1:53\"\ngroup = \"other\"\n",
       {"upstream 'x': " + kPlainOptIn, "routing.default_group 'default' has no upstreams",
        "split rule suffix '' is not a valid domain", "split rule for '' routes to unknown group 'g'",
        "failure.fallback_group 'fb' has no upstreams",
        "failure.mode 'open' is not implemented; only 'fail_closed' ships in this version (spec §33: never "
        "silently "
        "fall back)",
        "listener 10.0.0.1:53" + kListenerTail, "policy domain '' is not a valid domain",
        "rebinding_allow_suffix '' is not a valid domain", "zone 'lan' record 'r': invalid IPv4 'x'",
        "health.interval_secs must be > 0", "health.probe_domain '' invalid",
        "limits.max_rules and limits.max_list_bytes must be > 0"}},
  };
}

// One local-zone record check: the record type and value under test, and the single message
// expected for it.
struct RecordCase {
  const char* rtype;
  const char* value;
  const char* problem;  // nullptr: passes
};

// Rules shown here: types match case-insensitively and are reported upper-cased, e.g. "spf"
// becomes 'SPF'. A rejects leading zeros, octets above 255 and surrounding spaces. AAAA rejects
// zone suffixes, brackets and IPv4 text. CNAME and PTR need a valid domain, so empty fails, while
// TXT takes anything. MX allows an optional '+', leading zeros, tabs, no-break spaces and outer
// whitespace. It needs exactly two fields with a preference up to 65535 and a valid host. SRV
// needs four fields with a port up to 65535.
const RecordCase kRecordCases[] = {
    {"a", "10.0.0.1", nullptr},
    {"A", "10.0.0.01", "zone 'lan' record 'r': invalid IPv4 '10.0.0.01'"},
    {"A", "10.0.0.256", "zone 'lan' record 'r': invalid IPv4 '10.0.0.256'"},
    {"A", " 10.0.0.1", "zone 'lan' record 'r': invalid IPv4 ' 10.0.0.1'"},
    {"A", "::1", "zone 'lan' record 'r': invalid IPv4 '::1'"},
    {"AAAA", "fe80::1", nullptr},
    {"aaaa", "::ffff:10.0.0.1", nullptr},
    {"AAAA", "fe80::1%eth0", "zone 'lan' record 'r': invalid IPv6 'fe80::1%eth0'"},
    {"AAAA", "[::1]", "zone 'lan' record 'r': invalid IPv6 '[::1]'"},
    {"AAAA", "10.0.0.1", "zone 'lan' record 'r': invalid IPv6 '10.0.0.1'"},
    {"CNAME", "target.example.", nullptr},
    {"cname", "bad..example", "zone 'lan' record 'r': invalid target 'bad..example'"},
    {"PTR", "", "zone 'lan' record 'r': invalid target ''"},
    {"TXT", "", nullptr},
    {"txt", "anything at all \\\" here", nullptr},
    {"MX", "10 mail.example", nullptr},
    {"MX", "+10 mail.example.", nullptr},
    {"MX", "  010\\t mail.example  ", nullptr},
    {"MX", "10\xC2\xA0mail.example", nullptr},  // no-break space separates fields
    {"MX", "10mail.example", "zone 'lan' record 'r': expected MX '<pref> <host>', got '10mail.example'"},
    {"MX", "mail.example", "zone 'lan' record 'r': expected MX '<pref> <host>', got 'mail.example'"},
    {"MX", "10 mail.example extra",
     "zone 'lan' record 'r': expected MX '<pref> <host>', got '10 mail.example extra'"},
    {"MX", "65536 mail.example",
     "zone 'lan' record 'r': expected MX '<pref> <host>', got '65536 mail.example'"},
    {"MX", "-1 mail.example", "zone 'lan' record 'r': expected MX '<pref> <host>', got '-1 mail.example'"},
    {"MX", "+ mail.example", "zone 'lan' record 'r': expected MX '<pref> <host>', got '+ mail.example'"},
    {"MX", "10 bad..host", "zone 'lan' record 'r': expected MX '<pref> <host>', got '10 bad..host'"},
    {"SRV", "0 5 5060 sip.example", nullptr},
    {"srv", "0 5 70000 sip.example",
     "zone 'lan' record 'r': expected SRV '<prio> <weight> <port> <target>', got '0 5 70000 sip.example'"},
    {"SRV", "0 5 sip.example",
     "zone 'lan' record 'r': expected SRV '<prio> <weight> <port> <target>', got '0 5 sip.example'"},
    {"spf", "v=spf1 -all", "zone 'lan' record 'r': unsupported type 'SPF'"},
    {"", "x", "zone 'lan' record 'r': unsupported type ''"},
    {"\xC3\xA9", "x", "zone 'lan' record 'r': unsupported type '\xC3\xA9'"},
};

}  // namespace

#undef DOT_UPSTREAM

// Comparing whole vectors checks count and order as well as wording, so reordering the rules
// inside validate, or merging messages, fails here. The final row fixes the order across sections:
// upstreams, default group, split rules, fallback, mode, listeners, policy, rebinding, zones,
// health, limits.
TEST(ConfigValidate, MessagesOfEveryRuleInOrder) {
  for (const auto& c : cases()) EXPECT_EQ(problems_of(c.toml), c.problems) << c.name;
}

// Each record gets a fresh config from zone_with, so problems never carry over between rows. A
// failing row is expected to yield exactly one message, not merely to include it.
TEST(ConfigValidate, RecordValuesByType) {
  for (const auto& r : kRecordCases) {
    const auto got = problems_of(zone_with(r.rtype, r.value));
    // The ternary guards got[0], so the diagnostic stream never indexes an empty list. When a
    // passing row unexpectedly fails, its first message is printed.
    if (r.problem == nullptr)
      EXPECT_TRUE(got.empty()) << r.rtype << " " << r.value << ": " << (got.empty() ? "" : got[0]);
    else
      EXPECT_EQ(got, std::vector<std::string>{r.problem}) << r.rtype << " " << r.value;
  }
}

// A default-constructed Config reports only the nothing-to-serve problem. Its default listeners,
// health, limits, failure mode and routing values must therefore each pass their own rules.
// ASSERT_FALSE stops the test before error() is read from a result that holds a value.
TEST(ConfigValidate, DefaultsPassEverythingButTheServeRule) {
  const Config config;
  auto result = config.validate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().details(),
            std::vector<std::string>{"no upstreams and no local zones configured; nothing to serve"});
}

// from_toml_str reads and validates in one call. An empty document reads successfully to the
// defaults, so the caller gets a ConfigInvalid error carrying the validation list rather than a
// read error.
TEST(ConfigValidate, FromTomlStrReturnsTheValidationList) {
  auto result = Config::from_toml_str("");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::ConfigInvalid);
  EXPECT_EQ(result.error().details(),
            std::vector<std::string>{"no upstreams and no local zones configured; nothing to serve"});
}
