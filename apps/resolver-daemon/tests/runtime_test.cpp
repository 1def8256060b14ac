// The state build-up: block lists and configured domains, the failures it
// reports, the start-up audit records, and the audit directory warnings.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarndns/core/audit.hpp"
#include "tarndns/core/log.hpp"
#include "tarndns/core/log_capture.hpp"
#include "tarndns/daemon/runtime.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace tarndns::daemon {
namespace {

namespace fs = std::filesystem;

// The constructor installs the capture sink and the destructor removes it, so every log record a
// build makes is kept for the test, including audit records, which arrive under "tarndns::audit".
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    capture_ = std::make_shared<core::log::CaptureSink>();
    core::log::set_sink(capture_);
  }
  ~RuntimeTest() override { core::log::set_sink(nullptr); }

  // The plaintext allowance is what makes the PlaintextUpstreamsEnabled audit record appear in the
  // start-up test.
  core::Config config() const {
    core::Config c;
    core::UpstreamConfig u;
    u.name = "plain";
    u.transport = core::Transport::Udp;
    u.address = core::SocketAddr::parse("127.0.0.1:5399");
    c.upstream.push_back(u);
    c.failure.allow_plaintext_upstreams = true;
    return c;
  }

  // The file is written in binary so the byte counts the limit tests rely on are exact.
  std::string write(const std::string& name, const std::string& text) const {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // check_only defaults to true. In these tests only a build with check_only false opens the audit
  // log.
  std::expected<DaemonRuntime, core::TarnDnsError> build(core::Config c, bool check_only = true) {
    return build_runtime_with(std::move(c), check_only, io_.get_executor());
  }

  // The "kind" field of each record is dereferenced unchecked, so every audit record is assumed to
  // carry one.
  std::vector<std::string> audit_kinds() const {
    std::vector<std::string> kinds;
    for (const auto& r : capture_->records_for("tarndns::audit")) kinds.push_back(*r.field("kind"));
    return kinds;
  }

  // dir_ is initialised from tmp_, so tmp_ must stay declared before it.
  tarndns::testing::TempDir tmp_{"runtime"};
  const fs::path dir_ = tmp_.path();
  asio::io_context io_;
  std::shared_ptr<core::log::CaptureSink> capture_;
};

TEST_F(RuntimeTest, SummaryCountsFilesAndConfiguredDomains) {
  auto c = config();
  const auto first = write("a.txt", "ads.example\ntracker.example\n");
  const auto second = write("b.txt", "ads.example\nbad!name\n");
  c.policy.block_files = {first, second};
  // more.example is listed twice but counts as one rule, and the allow rule does not reduce the
  // block count.
  c.policy.block_domains = {"*.wild.example", "more.example", "more.example"};
  c.policy.allow_domains = {"ok.ads.example"};
  c.policy.block_response = core::BlockResponse::ZeroIp;
  c.policy.rebinding = core::RebindingMode::Off;
  auto rt = build(c);
  ASSERT_TRUE(rt.has_value()) << rt.error().details().at(0);
  const auto& s = rt->policy_summary;
  EXPECT_EQ(s["block_rules"], 4);  // 2 from the first file, none new from the second, 2 configured
  EXPECT_EQ(s["allow_rules"], 1);
  EXPECT_EQ(s["block_response"], "ZeroIp");
  EXPECT_EQ(s["rebinding_mode"], "Off");
  ASSERT_EQ(s["files"].size(), 2u);
  // The expected file entry is compared as a JSON object, so the order of its keys does not
  // matter.
  EXPECT_EQ(s["files"][0], (nlohmann::json{{"added", 2},
                                           {"duplicates", 0},
                                           {"file", first},
                                           {"skipped_invalid", 0},
                                           {"skipped_over_limit", 0}}));
  EXPECT_EQ(s["files"][1]["duplicates"], 1);
  EXPECT_EQ(s["files"][1]["skipped_invalid"], 1);
}

TEST_F(RuntimeTest, EmptyPolicyHasNoFilesAndNoRules) {
  auto rt = build(config());
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->policy_summary["block_rules"], 0);
  EXPECT_EQ(rt->policy_summary["files"], nlohmann::json::array());
}

TEST_F(RuntimeTest, BlockListLimitIsInclusive) {
  auto c = config();
  // 99 bytes plus the newline make 100. Although the one label in the file is invalid, the build
  // succeeds, so skipped lines do not fail it.
  c.policy.block_files = {write("l.txt", std::string(99, 'a') + "\n")};  // 100 bytes, one bad label
  c.limits.max_list_bytes = 100;
  EXPECT_TRUE(build(c).has_value());
  // The same file fails at 99, so a file exactly at max_list_bytes is allowed.
  c.limits.max_list_bytes = 99;
  auto rt = build(c);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().details(), std::vector<std::string>{"block list " + c.policy.block_files[0] +
                                                           " is 100 bytes, over limits.max_list_bytes"});
}

TEST_F(RuntimeTest, BlockListThatNeverEndsIsOverTheLimit) {
  // stat says 0 bytes for a device; the read is what must stop.
  auto c = config();
  // stat reports no size for /dev/zero, so only the bounded read can stop it. The message then
  // says "more than 1000" because the full size is never known.
  c.policy.block_files = {"/dev/zero"};
  c.limits.max_list_bytes = 1000;
  auto rt = build(c);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(
      rt.error().details(),
      std::vector<std::string>{"block list /dev/zero is more than 1000 bytes, over limits.max_list_bytes"});
}

TEST_F(RuntimeTest, FailuresCarryOneDetail) {
  struct Case {
    std::function<void(core::Config&)> change;
    std::string detail_prefix;
  };
  const std::string missing = (dir_ / "missing.txt").string();
  // A byte such as 0xff fails the whole build, unlike an invalid name in a file, which is only
  // skipped. The detail is therefore checked only up to the path.
  const std::string binary = write("bin.txt", "ok.example\n\xff\n");
  const Case cases[] = {
      {[&](core::Config& c) { c.policy.block_files = {missing}; },
       "block list " + missing + ": No such file"},
      {[&](core::Config& c) { c.policy.block_files = {binary}; }, "block list " + binary + ": "},
      {[](core::Config& c) { c.policy.block_domains = {"*."}; }, "invalid block domain '*.'"},
      {[](core::Config& c) { c.policy.allow_domains = {"bad!"}; }, "invalid allow domain 'bad!'"},
      {[](core::Config& c) { c.policy.rebinding_allow_suffixes = {"bad!"}; },
       "invalid rebinding_allow_suffixes"},
  };
  // Each case changes one setting of a fresh config and must fail as ConfigInvalid with exactly
  // one detail.
  for (const auto& k : cases) {
    auto c = config();
    k.change(c);
    auto rt = build(c);
    ASSERT_FALSE(rt.has_value()) << k.detail_prefix;
    EXPECT_EQ(rt.error().kind(), core::ErrorKind::ConfigInvalid);
    ASSERT_EQ(rt.error().details().size(), 1u);
    EXPECT_TRUE(rt.error().details()[0].starts_with(k.detail_prefix)) << rt.error().details()[0];
  }
  EXPECT_TRUE(audit_kinds().empty());  // nothing is recorded for a failed build
}

// The run build creates the audit directory and file before the policy fails on "*.". The file
// stays empty: no PolicyLoaded record reaches it.
TEST_F(RuntimeTest, FailureAfterOpeningLeavesAnEmptyAuditFile) {
  auto c = config();
  c.daemon.audit_log = (dir_ / "audit" / "audit.jsonl").string();
  c.policy.block_domains = {"*."};
  EXPECT_FALSE(build(c, false).has_value());
  ASSERT_TRUE(fs::exists(*c.daemon.audit_log));
  EXPECT_EQ(fs::file_size(*c.daemon.audit_log), 0u);
}

// The parent "ro" has no write bit, so "sub" cannot be created. The check build still succeeds
// because it never opens the log, and the run build fails.
TEST_F(RuntimeTest, AuditIsOpenedOnlyForRun) {
  auto c = config();
  fs::create_directories(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0555);
  c.daemon.audit_log = (dir_ / "ro" / "sub" / "audit.jsonl").string();
  EXPECT_TRUE(build(c, true).has_value());
  if (::geteuid() != 0) {  // root writes anywhere
    auto rt = build(c, false);
    ASSERT_FALSE(rt.has_value());
    EXPECT_TRUE(rt.error().details()[0].starts_with("cannot open audit log: "));
  }
}

// The records come in a fixed order, starting with PolicyLoaded. The default DNSSEC setting yields
// DnssecDisabled, and none of these go to the daemon log.
TEST_F(RuntimeTest, StartupRecordsFollowTheConfiguration) {
  auto c = config();
  c.logging.debug_queries = true;
  c.listeners.allow_non_loopback = true;
  ASSERT_TRUE(build(c).has_value());
  EXPECT_EQ(audit_kinds(),
            (std::vector<std::string>{"PolicyLoaded", "PlaintextUpstreamsEnabled", "DnssecDisabled",
                                      "QueryDebugEnabled", "NonLoopbackListenerEnabled"}));
  EXPECT_TRUE(capture_->records_for("tarndns_daemon").empty());
}

// In validating mode there is no DnssecDisabled record; instead exactly one warning goes to the
// daemon log. With plaintext upstreams no longer allowed, PolicyLoaded is the only audit record.
TEST_F(RuntimeTest, ValidatingModeWarnsInsteadOfRecording) {
  auto c = config();
  c.failure.allow_plaintext_upstreams = false;
  c.dnssec.mode = core::DnssecMode::ValidateWhenPresent;
  ASSERT_TRUE(build(c).has_value());
  EXPECT_EQ(audit_kinds(), std::vector<std::string>{"PolicyLoaded"});
  const auto warnings = capture_->records_for("tarndns_daemon");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(
      warnings[0].message,
      "dnssec.mode = validate_when_present is EXPERIMENTAL: signed answers are validated against the root "
      "trust anchor, unsigned delegations proven insecure pass, and bogus answers get SERVFAIL (see "
      "docs/security/dnssec.md)");
}

TEST_F(RuntimeTest, AuditPathWarnings) {
  auto c = config();
  // With no audit log set there is nothing to warn about, and a bare file name has no directory
  // part to check.
  EXPECT_TRUE(audit_path_warnings(c).empty());
  c.daemon.audit_log = "audit.jsonl";  // a bare file name
  EXPECT_TRUE(audit_path_warnings(c).empty());

  const auto x = dir_ / "x";
  c.daemon.audit_log = (x / "audit.jsonl").string();
  EXPECT_EQ(
      audit_path_warnings(c),
      std::vector<std::string>{"audit log directory " + x.string() +
                               " does not exist yet; the daemon will try to create it at startup (needs "
                               "write permission on the parent)"});
  write("x", "");
  EXPECT_EQ(audit_path_warnings(c),
            std::vector<std::string>{"audit log parent " + x.string() + " exists but is not a directory"});
  // The plain file at x is replaced by a directory, so the next two checks look only at its
  // permission bits.
  fs::remove(x);
  fs::create_directory(x);
  ::chmod(x.c_str(), 0555);
  EXPECT_EQ(
      audit_path_warnings(c),
      std::vector<std::string>{"audit log directory " + x.string() +
                               " is not writable by this user; the daemon will fail to start unless it runs "
                               "as a user that can write there"});
  ::chmod(x.c_str(), 0200);  // any write bit passes, whoever owns it
  // Write permission is all that is checked: a directory that is write-only for its owner raises
  // no warning.
  EXPECT_TRUE(audit_path_warnings(c).empty());
  ::chmod(x.c_str(), 0755);
}

}  // namespace
}  // namespace tarndns::daemon
