/*
 * Tests the audit log, which AuditLog::open builds from an optional file path and an optional
 * clock. Each record() call logs one Info event named "audit" under target "tarndns::audit". When
 * the log has a path, the call also appends one JSON line made of ts_unix, kind and detail. The
 * fixture installs a CaptureSink before each test and clears it afterwards, so records_for sees
 * only that test's events. A per-test TempDir gives the scratch directory that the file-based
 * tests write into.
 */
#include "tarndns/core/audit.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tarndns/core/log_capture.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace tlog = tarndns::core::log;
using nlohmann::json;
using tarndns::core::AuditKind;
using tarndns::core::AuditLog;

namespace {

class AuditTest : public ::testing::Test {
 protected:
  // A fresh sink per test keeps event counts such as the 2 and 1600 expected below from picking up
  // events logged by earlier tests.
  void SetUp() override {
    sink_ = std::make_shared<tlog::CaptureSink>();
    tlog::set_sink(sink_);
  }
  // Passing nullptr detaches the sink before the fixture, and with it sink_, is destroyed.
  void TearDown() override { tlog::set_sink(nullptr); }

  // Splits on '\n' with getline, so the final newline is dropped and an absent file yields an
  // empty vector.
  static std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Returns the raw bytes, including the trailing newline that lines_of drops, so a test can check
  // how the file ends.
  static std::string content_of(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The clock returns the same instant on every call, so ts_unix in each written line is known in
  // advance; a negative secs value gives an instant before the epoch.
  static AuditLog::Clock fixed_clock(std::int64_t secs) {
    return [secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); };
  }

  // dir_ is initialised from tmp_.path(), which works only because tmp_ is declared first and
  // members are constructed in declaration order.
  tarndns::testing::TempDir tmp_{"audit"};
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<tlog::CaptureSink> sink_;
};

}  // namespace

// Row i must hold the kind whose underlying value is i. The ASSERT on kAuditKindCount fails as
// soon as a kind is added without a matching row here.
TEST(AuditKind, JsonAndDisplayNames) {
  const std::tuple<AuditKind, const char*, const char*> rows[] = {
      {AuditKind::DaemonStarted, "daemon_started", "DaemonStarted"},
      {AuditKind::DaemonStopped, "daemon_stopped", "DaemonStopped"},
      {AuditKind::ConfigRejected, "config_rejected", "ConfigRejected"},
      {AuditKind::PolicyLoaded, "policy_loaded", "PolicyLoaded"},
      {AuditKind::PlaintextUpstreamsEnabled, "plaintext_upstreams_enabled", "PlaintextUpstreamsEnabled"},
      {AuditKind::DnssecDisabled, "dnssec_disabled", "DnssecDisabled"},
      {AuditKind::QueryDebugEnabled, "query_debug_enabled", "QueryDebugEnabled"},
      {AuditKind::NonLoopbackListenerEnabled, "non_loopback_listener_enabled", "NonLoopbackListenerEnabled"},
      {AuditKind::UpstreamUnhealthy, "upstream_unhealthy", "UpstreamUnhealthy"},
      {AuditKind::UpstreamRecovered, "upstream_recovered", "UpstreamRecovered"},
      {AuditKind::FailoverActivated, "failover_activated", "FailoverActivated"},
  };
  ASSERT_EQ(std::size(rows), tarndns::core::kAuditKindCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& [kind, json_name, display] = rows[i];
    // The kinds are expected to be numbered densely from 0 in table order.
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ(tarndns::core::audit_kind_json_name(kind), json_name);
    EXPECT_EQ(tarndns::core::audit_kind_display_name(kind), display);
  }
}

// With std::nullopt no file is involved and path() is empty, yet record() still logs each event
// with exactly two Display fields, kind and detail.
TEST_F(AuditTest, WithoutAPathOnlyTheEventIsLogged) {
  auto audit = AuditLog::open(std::nullopt);
  ASSERT_TRUE(audit.has_value());
  EXPECT_FALSE((*audit)->path().has_value());
  (*audit)->record(AuditKind::DaemonStarted, json{{"version", "0.1.0"}, {"a", 1}});
  (*audit)->record(AuditKind::DaemonStopped, json::object());

  const auto records = sink_->records_for("tarndns::audit");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, tlog::Level::Info);
  EXPECT_EQ(records[0].message, "audit");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].name, "kind");
  EXPECT_EQ(records[0].fields[0].value, "DaemonStarted");
  EXPECT_EQ(records[0].fields[0].form, tlog::Field::Form::Display);
  EXPECT_EQ(records[0].fields[1].name, "detail");
  // detail is compact JSON with its keys sorted, so "a" comes before "version" even though
  // "version" was inserted first.
  EXPECT_EQ(records[0].fields[1].value, R"({"a":1,"version":"0.1.0"})");
  EXPECT_EQ(records[0].fields[1].form, tlog::Field::Form::Display);
  EXPECT_EQ(records[1].field("detail"), "{}");
  // Shows that no stray file or directory appears in the scratch directory when there is no path.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(AuditTest, CreatesMissingParentsWithOpenModes) {
  const fs::path file = dir_ / "a" / "b" / "audit.jsonl";
  // Setting the umask to 0 lets the asserted modes show what open itself requests: 0777 for each
  // created directory and 0666 for the file. The old umask is restored right after open, before
  // any ASSERT can return early.
  const mode_t old = ::umask(0);
  auto audit = AuditLog::open(file);
  ::umask(old);
  ASSERT_TRUE(audit.has_value()) << audit.error().message();
  EXPECT_EQ((*audit)->path(), file);

  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// A bare name has an empty parent, so open must not try to create a directory for it. The working
// directory is restored before asserting, so a failure does not leave later tests running inside
// the temp dir.
TEST_F(AuditTest, BareFileNameCreatesNoDirectory) {
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto audit = AuditLog::open(fs::path("audit.jsonl"));
  fs::current_path(cwd);
  ASSERT_TRUE(audit.has_value()) << audit.error().message();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "audit.jsonl"));
}

// open fails with the system error. A directory as the target gives is_a_directory. A regular file
// used as a parent gives not_a_directory, including when a deeper "sub" directory would have to be
// created under it.
TEST_F(AuditTest, UnusablePathsReturnTheSystemError) {
  fs::create_directory(dir_ / "adir");
  std::ofstream(dir_ / "afile") << "x";
  const struct {
    fs::path path;
    std::errc expected;
  } rows[] = {
      {dir_ / "adir", std::errc::is_a_directory},
      {dir_ / "afile" / "audit.jsonl", std::errc::not_a_directory},
      {dir_ / "afile" / "sub" / "audit.jsonl", std::errc::not_a_directory},
  };
  for (const auto& row : rows) {
    auto audit = AuditLog::open(row.path);
    ASSERT_FALSE(audit.has_value()) << row.path;
    EXPECT_TRUE(audit.error() == row.expected) << row.path << ": " << audit.error().message();
  }
}

// An existing line is kept and new records are appended after it. Each line orders its keys as
// ts_unix, kind, detail, using the JSON kind name. detail keys are sorted at every depth (alpha's
// "b" before "y"), while arrays keep their order. The inner scope destroys the first log before
// the file is reopened.
TEST_F(AuditTest, AppendsLinesWithFixedKeysAndSortedDetail) {
  const fs::path file = dir_ / "audit.jsonl";
  std::ofstream(file) << "earlier line\n";
  {
    auto audit = AuditLog::open(file, fixed_clock(1700000000));
    ASSERT_TRUE(audit.has_value());
    json detail = json::object();
    detail["zeta"] = 1;
    detail["alpha"] = json{{"y", true}, {"b", nullptr}};
    detail["mid"] = json::array({3, "x"});
    (*audit)->record(AuditKind::PolicyLoaded, detail);
    (*audit)->record(AuditKind::UpstreamUnhealthy, json{{"group", "default"}});
  }
  {
    // Reopening appends too; nothing is truncated.
    auto audit = AuditLog::open(file, fixed_clock(1700000001));
    ASSERT_TRUE(audit.has_value());
    (*audit)->record(AuditKind::DaemonStopped, json::object());
  }
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(
      lines[1],
      R"({"ts_unix":1700000000,"kind":"policy_loaded","detail":{"alpha":{"b":null,"y":true},"mid":[3,"x"],"zeta":1}})");
  EXPECT_EQ(lines[2], R"({"ts_unix":1700000000,"kind":"upstream_unhealthy","detail":{"group":"default"}})");
  EXPECT_EQ(lines[3], R"({"ts_unix":1700000001,"kind":"daemon_stopped","detail":{}})");
  // Every record, including the last, ends with a newline.
  EXPECT_EQ(content_of(file).back(), '\n');
}

TEST_F(AuditTest, StringsAreEscapedAndUtf8IsKept) {
  const fs::path file = dir_ / "audit.jsonl";
  auto audit = AuditLog::open(file, fixed_clock(5));
  ASSERT_TRUE(audit.has_value());
  (*audit)->record(AuditKind::DaemonStarted, json{{"path",
                                                   "a\"b\\c\nd\te\x01"
                                                   "f"},
                                                  {"name",
                                                   "b\xC3\xBC"
                                                   "cher \xE2\x9C\x93"}});
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"ts_unix\":5,\"kind\":\"daemon_started\",\"detail\":{\"name\":\"b\xC3\xBC"
            "cher \xE2\x9C\x93\",\"path\":\"a\\\"b\\\\c\\nd\\te\\u0001f\"}}");
  // The line parses back to the same detail.
  EXPECT_EQ(json::parse(lines[0])["detail"]["path"],
            "a\"b\\c\nd\te\x01"
            "f");
}

// A clock a year before the epoch writes ts_unix 0. unix_seconds clamps negative instants to 0 and
// truncates partial seconds, so -1 ms gives 0 and 1999 ms gives 1, not 2.
TEST_F(AuditTest, ClockBeforeTheEpochGivesZero) {
  const fs::path file = dir_ / "audit.jsonl";
  auto audit = AuditLog::open(file, fixed_clock(-86400 * 365));
  ASSERT_TRUE(audit.has_value());
  (*audit)->record(AuditKind::DaemonStarted, json::object());
  EXPECT_EQ(lines_of(file).at(0), R"({"ts_unix":0,"kind":"daemon_started","detail":{}})");
  EXPECT_EQ(tarndns::core::unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            0u);
  EXPECT_EQ(
      tarndns::core::unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(1999))),
      1u);
}

// There are 8 threads with 200 records each, and every record carries 3000 bytes of padding. Each
// of the 1600 lines must parse and hold the full padding, and every (t, i) pair must be seen.
// Combined with the exact line count, this means each record appears exactly once.
TEST_F(AuditTest, ConcurrentRecordsGiveWholeLines) {
  const fs::path file = dir_ / "audit.jsonl";
  auto opened = AuditLog::open(file);
  ASSERT_TRUE(opened.has_value());
  // Records are issued through a shared_ptr<const AuditLog>, so record() must be callable on a
  // const log from several threads at once.
  std::shared_ptr<const AuditLog> audit = *opened;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // A long detail makes a split or interleaved write visible.
  const std::string padding(3000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        audit->record(AuditKind::UpstreamRecovered, json{{"t", t}, {"i", i}, {"pad", padding}});
    });
  for (auto& th : threads) th.join();

  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), std::size_t{kThreads} * kPerThread);
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
  for (const auto& line : lines) {
    const auto parsed = json::parse(line);  // throws on a broken line
    const auto& d = parsed.at("detail");
    ASSERT_EQ(d.at("pad"), padding);
    seen[d.at("t").get<int>()][d.at("i").get<int>()] = true;
  }
  for (const auto& per : seen)
    for (bool b : per) EXPECT_TRUE(b);
  EXPECT_EQ(sink_->records_for("tarndns::audit").size(), std::size_t{kThreads} * kPerThread);
}

// The detail holds a byte that JSON output cannot encode as UTF-8. Only that record's file line is
// dropped; the next record is still written.
TEST_F(AuditTest, UnserialisableDetailDropsOnlyThatLine) {
  const fs::path file = dir_ / "audit.jsonl";
  auto audit = AuditLog::open(file, fixed_clock(7));
  ASSERT_TRUE(audit.has_value());
  (*audit)->record(AuditKind::DaemonStarted, json{{"bad", "\xFF"}});
  (*audit)->record(AuditKind::DaemonStopped, json::object());
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"ts_unix":7,"kind":"daemon_stopped","detail":{}})");
  // The event of the dropped line was still logged.
  const auto records = sink_->records_for("tarndns::audit");
  ASSERT_EQ(records.size(), 2u);
  // The logged event shows the detail with the bad byte replaced, rather than being skipped.
  EXPECT_EQ(records[0].field("detail"), "{\"bad\":\"\xEF\xBF\xBD\"}");
}
