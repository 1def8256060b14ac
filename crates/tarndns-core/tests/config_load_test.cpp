// Loading a configuration file, resolving its paths, and its digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "config/digest.hpp"
#include "config/paths.hpp"
#include "config/reading.hpp"
#include "tarndns/core/config.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using tarndns::core::Config;
using tarndns::core::ErrorKind;
using tarndns::core::config_detail::digest_text;
using tarndns::core::config_detail::join_path;
using tarndns::core::config_detail::parent_directory;

namespace {

// block_files mixes a relative path, an absolute path, a parent-relative path and an empty entry,
// so the tests can see which entries get joined to the config file's directory. The one local zone
// keeps the configuration from failing with "nothing to serve".
const char* kValid = R"(
[[local_zone]]
name = "lan"
[policy]
block_files = ["lists/a.txt", "/srv/b.txt", "../x.txt", ""]
[daemon]
audit_log = "audit.jsonl"
status_socket = "/run/tarndns.sock"
)";

using tarndns::testing::TempDir;

// Failures are recorded as non-fatal with the reader's message, and a default Config is returned
// so the calling test can keep going.
Config read(const std::string& toml) {
  auto c = tarndns::core::config_detail::read_toml(toml);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  return c ? *c : Config{};
}

}  // namespace

// Every read failure is ConfigInvalid with one detail of the form "cannot read <path>: <reason>".
// For system errors the reason carries the OS text and the OS error number.
TEST(ConfigLoad, UnreadableFilesName) {
  auto missing = Config::load("/nonexistent-dir/main.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::ConfigInvalid);
  EXPECT_EQ(missing.error().details(),
            std::vector<std::string>{
                "cannot read /nonexistent-dir/main.toml: No such file or directory (os error 2)"});

  // Path bytes that are not valid UTF-8 are shown lossily: each of the two bad bytes becomes its
  // own replacement sequence in the message.
  auto lossy = Config::load("/nonexistent-dir/m\xFF\xC3.toml");
  ASSERT_FALSE(lossy.has_value());
  EXPECT_EQ(lossy.error().details(),
            std::vector<std::string>{"cannot read /nonexistent-dir/m\xEF\xBF\xBD\xEF\xBF\xBD.toml: No such "
                                     "file or directory (os error 2)"});

  // A directory opens but cannot be read as a file, and is reported with the OS error for a
  // directory.
  TempDir dir;
  auto directory = Config::load(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().details(), std::vector<std::string>{"cannot read " + dir.path().string() +
                                                                  ": Is a directory (os error 21)"});

  // Content that is not valid UTF-8 is refused before any TOML parsing, with a message that
  // carries no OS error number.
  const std::string bad = dir.write("bad.toml", "a = \"\xC3\x28\"\n");
  auto not_utf8 = Config::load(bad);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().details(),
            std::vector<std::string>{"cannot read " + bad + ": stream did not contain valid UTF-8"});

  // A device never ends: the read stops past the bound instead of eating memory.
  auto device = Config::load("/dev/zero");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().details(),
            std::vector<std::string>{"cannot read /dev/zero: file is larger than 67108864 bytes"});
}

// An empty file reads as the all-default configuration, so the only error comes from the later
// check that something is configured.
TEST(ConfigLoad, EmptyFileFailsValidationOnly) {
  TempDir dir;
  auto result = Config::load(dir.write("main.toml", ""));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().details(),
            std::vector<std::string>{"no upstreams and no local zones configured; nothing to serve"});
}

// A TOML error comes back alone as one detail: the reader's rendering prefixed with "TOML parse
// error: ". Nothing from the checks that run on a successfully read configuration is added.
TEST(ConfigLoad, TomlErrorHidesRuleViolations) {
  TempDir dir;
  auto result = Config::load(
      dir.write("main.toml", "[health]\ninterval_secs = 0\n[logging]\nlevel = \"a\"\nlevel = 1\n"));
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().details().size(), 1u);
  EXPECT_EQ(result.error().details()[0], R"(TOML parse error: TOML parse error at line 5, column 1
  |
5 | level = 1
  | ^
duplicate key `level` in table `logging`
)");
}

// Relative entries are prefixed with the file's directory and "/", while absolute ones stay as
// written. "../x.txt" is not normalised, and the empty entry becomes the directory plus "/".
TEST(ConfigLoad, ResolvesRelativePathsAgainstTheFilesDirectory) {
  TempDir dir;
  const std::string path = dir.write("main.toml", kValid);
  auto result = Config::load(path);
  ASSERT_TRUE(result.has_value()) << result.error().details()[0];
  const std::string d = dir.path().string();
  EXPECT_EQ(result->policy.block_files,
            (std::vector<std::string>{d + "/lists/a.txt", "/srv/b.txt", d + "/../x.txt", d + "/"}));
  EXPECT_EQ(result->daemon.audit_log, d + "/audit.jsonl");
  EXPECT_EQ(result->daemon.status_socket, "/run/tarndns.sock");
}

// from_toml_str has no file to resolve against, so every path stays exactly as written.
TEST(ConfigLoad, FromTomlStrKeepsPathsAsWritten) {
  auto result = Config::from_toml_str(kValid);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->policy.block_files[0], "lists/a.txt");
  EXPECT_EQ(result->daemon.audit_log, "audit.jsonl");
}

// Trailing "/." components and trailing slashes are ignored, and repeated slashes collapse.
// Leading "./" or "../" stay as the directory. A bare name or "." gives "". Only "/" and "" have
// no parent at all and give nullopt.
TEST(ConfigPaths, DirectoryOfTheConfigurationPath) {
  struct Row {
    const char* path;
    std::optional<std::string> dir;
  };
  const Row rows[] = {
      {"conf/main.toml", "conf"},
      {"/etc/resolver/main.toml", "/etc/resolver"},
      {"/main.toml", "/"},
      {"main.toml", ""},
      {"./main.toml", "."},
      {"../main.toml", ".."},
      {"a/b/", "a"},
      {"conf/./main.toml", "conf"},
      {"conf/main.toml/.", "conf"},
      {"conf//main.toml", "conf"},
      {"/x//main.toml", "/x"},
      {"//main.toml", "/"},
      {".", ""},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parent_directory(r.path), r.dir) << r.path;
}

// An absolute path replaces the directory, and an empty directory leaves the path unchanged. No
// second slash is added after "/" or "conf/". An empty path yields the directory plus "/", except
// when the directory is also empty. ".." is kept, not resolved.
TEST(ConfigPaths, JoinRules) {
  struct Row {
    const char* dir;
    const char* path;
    const char* joined;
  };
  const Row rows[] = {
      {"conf", "lists/a.txt", "conf/lists/a.txt"},
      {"conf", "/srv/b.txt", "/srv/b.txt"},
      {"conf", "audit.jsonl", "conf/audit.jsonl"},
      {"", "lists/a.txt", "lists/a.txt"},
      {"/", "lists/a.txt", "/lists/a.txt"},
      {".", "lists/a.txt", "./lists/a.txt"},
      {"conf", "../x", "conf/../x"},
      {"conf/", "x", "conf/x"},
      {"conf", "", "conf/"},
      {"", "", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(join_path(r.dir, r.path), r.joined) << r.dir << " + " << r.path;
}

// Only status_socket, audit_log and block_files are joined. An absent audit_log stays absent, and
// block_domains is not treated as paths.
TEST(ConfigPaths, ResolveVisitsOnlyTheThreePaths) {
  Config c = read(R"(
[daemon]
status_socket = "s.sock"
[policy]
block_files = ["a", "/b"]
block_domains = ["relative.example"]
[logging]
level = "info"
)");
  c.resolve_paths_against("conf");
  EXPECT_EQ(c.daemon.status_socket, "conf/s.sock");
  EXPECT_FALSE(c.daemon.audit_log.has_value());
  EXPECT_EQ(c.policy.block_files, (std::vector<std::string>{"conf/a", "/b"}));
  EXPECT_EQ(c.policy.block_domains, std::vector<std::string>{"relative.example"});
}

// Top-level arrays come first, then sections in a fixed order. Unset optionals are left out
// entirely, which is why [daemon] has a header but no keys.
TEST(ConfigDigest, TextOfTheDefaultConfiguration) {
  EXPECT_EQ(digest_text(Config{}), R"(upstream = []
local_zone = []

[daemon]

[listeners]
udp = ["127.0.0.1:5300"]
tcp = ["127.0.0.1:5300"]
allow_non_loopback = false
tcp_timeout_secs = 8

[routing]
default_group = "default"
split = []

[dnssec]
mode = "disabled"

[failure]
mode = "fail_closed"
allow_plaintext_upstreams = false

[policy]
block_files = []
block_domains = []
allow_domains = []
block_response = "nxdomain"
cname_cloaking = true
rebinding = "block_obvious"
rebinding_allow_suffixes = []

[health]
interval_secs = 30
probe_domain = "example.com"
timeout_ms = 3000
failure_threshold = 3

[limits]
max_list_bytes = 67108864
max_rules = 2000000
query_timeout_ms = 5000
cache_size = 100000

[logging]
level = "info"
debug_queries = false
)");
  // SHA-256 of the text above, computed independently.
  EXPECT_EQ(Config{}.digest(), "b5acf47b32cca14cec673d533b4d093478762805177afb87b76797ba340d32fa");
}

// Every default-filled field is written out explicitly, such as group, experimental and an empty
// bootstrap_ips. Unset optionals are omitted, so the second upstream has no hostname or port. Keys
// follow a fixed field order rather than input order, which puts bootstrap_ips before address.
// String values escape quote and backslash.
TEST(ConfigDigest, TextOfRecordLists) {
  Config c = read(R"(
[[upstream]]
name = "a"
transport = "dot"
hostname = "h"
bootstrap_ips = ["1.1.1.1", "2606:4700::1111"]
port = 853
[[upstream]]
name = "p"
transport = "udp"
address = "[::1]:53"
[[routing.split]]
suffix = "corp"
group = "a"
[[local_zone]]
name = "lan"
[[local_zone.record]]
name = "@"
rtype = "TXT"
value = "say \"hi\"\\"
[daemon]
audit_log = "a.jsonl"
)");
  const std::string text = digest_text(c);
  const std::string expected_start = R"([daemon]
audit_log = "a.jsonl"

[listeners]
udp = ["127.0.0.1:5300"]
tcp = ["127.0.0.1:5300"]
allow_non_loopback = false
tcp_timeout_secs = 8

[[upstream]]
name = "a"
transport = "dot"
hostname = "h"
bootstrap_ips = ["1.1.1.1", "2606:4700::1111"]
port = 853
group = "default"
experimental = false

[[upstream]]
name = "p"
transport = "udp"
bootstrap_ips = []
group = "default"
address = "[::1]:53"
experimental = false

[routing]
default_group = "default"

[[routing.split]]
suffix = "corp"
group = "a"
internal = true
)";
  // Only the leading part is compared, so later sections can change without touching this check.
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  const std::string zone = R"(
[[local_zone]]
name = "lan"
authoritative = true

[[local_zone.record]]
name = "@"
rtype = "TXT"
value = "say \"hi\"\\"
ttl = 300

[health]
)";
  // The zone block is searched for anywhere in the text, but it must be followed directly by the
  // [health] header, which pins local_zone before health.
  EXPECT_NE(text.find(zone), std::string::npos) << text;
  // The written text reads back as the same configuration.
  EXPECT_EQ(read(text), c);
}

// The digest follows the parsed values and not how they were written. A comment, key order, a hex
// integer, a literal string, the table form of an enumeration and explicitly written defaults all
// leave it unchanged.
TEST(ConfigDigest, FollowsValuesNotSpelling) {
  const Config base = read(R"(
# a comment
[logging]
level = "info"
[[upstream]]
name = "a"
transport = "doh"
hostname = "h"
[limits]
max_rules = 16
)");
  const Config respelled = read(R"(
[limits]
max_rules = 0x10   # same value
cache_size = 100000
[[upstream]]
transport = { doh = {} }
hostname = 'h'
name = "a"
group = "default"
)");
  const std::string digest = base.digest();
  // The digest is 64 lowercase hex characters.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(respelled.digest(), digest);
  EXPECT_EQ(read(R"([logging]
level = "info"
[[upstream]]
name = "a"
transport = "doh"
hostname = "h"
[limits]
max_rules = 16
)")
                .digest(),
            digest);

  // Changing any single value, including emptying a list, must change the digest.
  Config changed = base;
  changed.logging.level = "debug";
  EXPECT_NE(changed.digest(), digest);
  changed = base;
  changed.upstream[0].port = 443;
  EXPECT_NE(changed.digest(), digest);
  changed = base;
  changed.listeners.tcp.clear();
  EXPECT_NE(changed.digest(), digest);

  // An empty status_socket is a present optional and is written out, so it differs from an absent
  // one.
  Config with_socket = base;
  with_socket.daemon.status_socket = "";
  EXPECT_NE(with_socket.digest(), digest);
  with_socket.daemon.status_socket = "s";
  EXPECT_NE(with_socket.digest(), digest);
}

// load resolves paths before hashing, so the same text in two directories hashes differently,
// while loading one file twice matches.
TEST(ConfigDigest, DependsOnResolvedPaths) {
  TempDir a, b;
  const std::string text = std::string(kValid);
  auto first = Config::load(a.write("main.toml", text));
  auto again = Config::load(a.path().string() + "/main.toml");
  auto other = Config::load(b.write("main.toml", text));
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->digest(), again->digest());
  EXPECT_NE(first->digest(), other->digest());
}

// A path byte that cannot be written as text makes digest_text return an empty string. The digest
// is then the hash of that empty text, so every configuration that fails this way shares one
// digest.
TEST(ConfigDigest, UnwritableConfigurationHashesEmptyInput) {
  Config c;
  c.policy.block_files = {"conf\xFF/list.txt"};
  EXPECT_EQ(digest_text(c), "");
  EXPECT_EQ(c.digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
