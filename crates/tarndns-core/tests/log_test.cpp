/*
 * Exercises the process-wide log sink. With no sink, nothing is enabled and emit does nothing. A
 * CaptureSink records level, target, message and ordered fields. Filtering happens through the
 * sink's enabled check, both by level and by target. Swapping the sink while other threads emit
 * must not crash. The fixture clears the sink in TearDown, so one test's sink never reaches the
 * next.
 */
#include "tarndns/core/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tarndns/core/log_capture.hpp"

namespace tlog = tarndns::core::log;
using tlog::Level;

namespace {

// Installs a capture for one test and removes it afterwards.
class LogTest : public ::testing::Test {
 protected:
  // Defaults to Trace so every level passes. The shared_ptr is kept so records can be read back
  // after emit.
  void install(Level max = Level::Trace) {
    sink_ = std::make_shared<tlog::CaptureSink>(max);
    tlog::set_sink(sink_);
  }
  // Resets the global sink even when an assertion failed part way through.
  void TearDown() override { tlog::set_sink(nullptr); }
  std::shared_ptr<tlog::CaptureSink> sink_;
};

// A sink that accepts only one target, to show `enabled` is asked per target.
class TargetSink : public tlog::Sink {
 public:
  explicit TargetSink(std::string target) : target_(std::move(target)) {}
  // Ignores the level entirely; only an exact target match is enabled.
  bool enabled(Level, std::string_view target) const noexcept override { return target == target_; }
  void write(const tlog::Event&) noexcept override { writes.fetch_add(1); }
  std::atomic<int> writes{0};

 private:
  std::string target_;
};

}  // namespace

// Clears the sink explicitly rather than relying on install, which this test never calls.
TEST_F(LogTest, NothingIsEnabledWithoutASink) {
  tlog::set_sink(nullptr);
  EXPECT_FALSE(tlog::enabled(Level::Error, "tarndnsd"));
  tlog::emit(Level::Error, "tarndnsd", "dropped");  // must not crash
}

TEST(LogLevel, NamesAndOrder) {
  const std::pair<Level, const char*> rows[] = {
      {Level::Error, "ERROR"}, {Level::Warn, "WARN"},   {Level::Info, "INFO"},
      {Level::Debug, "DEBUG"}, {Level::Trace, "TRACE"},
  };
  for (const auto& [level, name] : rows) EXPECT_EQ(tlog::level_name(level), name);
  EXPECT_LT(Level::Error, Level::Warn);
  EXPECT_LT(Level::Info, Level::Debug);
}

TEST_F(LogTest, EmitDeliversLevelTargetMessageAndFieldsInOrder) {
  install();
  tlog::emit(Level::Warn, "tarndns_blocking", "list exceeds max_bytes; refused",
             {tlog::text("source", "lists/a \"b\".txt"), tlog::display("bytes", "42")});
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.level, Level::Warn);
  EXPECT_EQ(r.target, "tarndns_blocking");
  EXPECT_EQ(r.message, "list exceeds max_bytes; refused");
  ASSERT_EQ(r.fields.size(), 2u);
  EXPECT_EQ(r.fields[0].name, "source");
  EXPECT_EQ(r.fields[0].value, "lists/a \"b\".txt");
  EXPECT_EQ(r.fields[0].form, tlog::Field::Form::Text);
  EXPECT_EQ(r.fields[1].name, "bytes");
  EXPECT_EQ(r.fields[1].form, tlog::Field::Form::Display);
  EXPECT_EQ(r.field("bytes"), "42");
  // Looking up an absent field name gives nullopt, not an empty string.
  EXPECT_EQ(r.field("absent"), std::nullopt);
}

TEST_F(LogTest, FilteredEventsAreNotWritten) {
  install(Level::Info);
  EXPECT_TRUE(tlog::enabled(Level::Info, "x"));
  EXPECT_FALSE(tlog::enabled(Level::Debug, "x"));
  tlog::emit(Level::Debug, "x", "hidden");
  tlog::emit(Level::Error, "x", "shown");
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "shown");

  // After the switch, enabled is decided by the new sink's target rule, whatever the level.
  auto by_target = std::make_shared<TargetSink>("tarndns::audit");
  tlog::set_sink(by_target);
  EXPECT_TRUE(tlog::enabled(Level::Info, "tarndns::audit"));
  EXPECT_FALSE(tlog::enabled(Level::Info, "tarndnsd"));
  tlog::emit(Level::Info, "tarndnsd", "m");
  tlog::emit(Level::Info, "tarndns::audit", "audit");
  // Only the audit event reached write; the tarndnsd event was filtered before any write.
  EXPECT_EQ(by_target->writes.load(), 1);
}

TEST_F(LogTest, ReplacingTheSinkWhileOtherThreadsLogIsSafe) {
  install();
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t)
    loggers.emplace_back([&] {
      while (!stop.load()) tlog::emit(Level::Info, "t", "m", {tlog::display("n", "1")});
    });
  // Fifty replacements while four threads emit. The only check is that the test finishes: a crash,
  // hang or sanitizer report is the failure.
  for (int i = 0; i < 50; ++i) tlog::set_sink(std::make_shared<tlog::CaptureSink>());
  stop.store(true);
  for (auto& t : loggers) t.join();
  SUCCEED();
}
