/*
 * Tests the daemon's log setup. build_directive_text joins the caller's level text with a fixed
 * list of per-target limits, and parse_log_directive reads one target=level piece. LogFilter turns
 * a comma list into per-target limits, either leniently or strictly. format_log_line renders one
 * event as a text line. The filter tests feed build_directive_text output into LogFilter, so they
 * check both together, and one table checks which settings let query names reach the log.
 */
#include "tarndns/daemon/logging_setup.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarndns::daemon {
namespace {

using core::log::Level;

// The caller's text comes first and the built-in targets follow in a fixed order; query debugging
// sets tarndns::query_debug to debug and raises the three libraries from warn to info.
TEST(DirectiveText, BuiltInFixedOrder) {
  EXPECT_EQ(build_directive_text("info", false),
            "info,tarndns=info,tarndnsd=info,tarndns::query_debug=off,"
            "tarndns_server=warn,tarndns_dns=warn,tarndns_resolver=warn");
  EXPECT_EQ(build_directive_text("warn,tarndns_daemon::handler=debug", true),
            "warn,tarndns_daemon::handler=debug,tarndns=info,tarndnsd=info,"
            "tarndns::query_debug=debug,tarndns_server=info,tarndns_dns=info,tarndns_resolver=info");
}

// Level names match regardless of case, and spaces around the target, the equals sign and the
// level are trimmed.
TEST(DirectiveParsing, AcceptsLevelsAndTargets) {
  struct Case {
    std::string_view text;
    std::string target;
    LevelLimit limit;
  };
  const Case cases[] = {
      {"info", "", LevelLimit::Info},
      {"WARN", "", LevelLimit::Warn},
      {"off", "", LevelLimit::Off},
      {"tarndns=debug", "tarndns", LevelLimit::Debug},
      {"tarndns::query_debug=off", "tarndns::query_debug", LevelLimit::Off},
      {" tarndns_daemon::handler = trace ", "tarndns_daemon::handler", LevelLimit::Trace},
  };
  for (const auto& c : cases) {
    auto d = parse_log_directive(c.text);
    // d.error() is streamed only when the assertion fails, which is exactly when it holds an
    // error.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error();
    EXPECT_EQ(d->target, c.target) << c.text;
    EXPECT_EQ(d->limit, c.limit) << c.text;
  }
}

// Unknown level names, an empty target or level, brackets, and a space inside the target are each
// refused.
TEST(DirectiveParsing, RejectsMalformedPieces) {
  for (std::string_view text :
       {"loud", "tarndns=loud", "=info", "tarndns[span]=info", "bad target=info", "tarndns="}) {
    EXPECT_FALSE(parse_log_directive(text).has_value()) << text;
  }
}

// Because the built list appends tarndns=info after the caller's level, a bare "error" still lets
// tarndns_daemon and tarndns::audit log at info through the tarndns prefix.
TEST(LogFilter, BuiltListLetsOwnTargetsLogAtInfoWhateverTheLevel) {
  std::vector<std::pair<std::string, std::string>> ignored;
  const auto filter = LogFilter::parse_lenient(build_directive_text("error", false), &ignored);
  EXPECT_TRUE(ignored.empty());
  EXPECT_TRUE(filter.enabled(Level::Info, "tarndnsd"));
  EXPECT_TRUE(filter.enabled(Level::Info, "tarndns_daemon"));
  EXPECT_TRUE(filter.enabled(Level::Info, "tarndns::audit"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "tarndns_daemon::handler"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "tarndns::query_debug"));
  // query_debug is set to off, which refuses even errors, and its longer target beats the tarndns
  // prefix.
  EXPECT_FALSE(filter.enabled(Level::Error, "tarndns::query_debug"));
  // The DNS libraries: only warnings and errors without query debugging.
  EXPECT_FALSE(filter.enabled(Level::Info, "tarndns_server"));
  EXPECT_TRUE(filter.enabled(Level::Warn, "tarndns_server"));
  // Other libraries follow the bare level.
  EXPECT_FALSE(filter.enabled(Level::Info, "ldns"));
  EXPECT_TRUE(filter.enabled(Level::Error, "ldns"));
}

// Query debugging raises the libraries only to info, so their debug lines stay closed.
TEST(LogFilter, QueryDebuggingOpensQueryEventsAndLibraryLines) {
  const auto filter = LogFilter::parse_lenient(build_directive_text("info", true), nullptr);
  EXPECT_TRUE(filter.enabled(Level::Debug, "tarndns::query_debug"));
  EXPECT_TRUE(filter.enabled(Level::Info, "tarndns_server"));
  EXPECT_TRUE(filter.enabled(Level::Info, "tarndns_resolver"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "tarndns_server"));
}

// tarndns_daemon::handler=debug is the longest match for the handler, while tarndns_daemon alone
// falls back to tarndns=info; "other" matches only the bare warn.
TEST(LogFilter, LongestTargetWinsOverShorterAndBare) {
  const auto filter =
      LogFilter::parse_lenient(build_directive_text("warn,tarndns_daemon::handler=debug", false), nullptr);
  EXPECT_TRUE(filter.enabled(Level::Debug, "tarndns_daemon::handler"));
  EXPECT_FALSE(filter.enabled(Level::Debug, "tarndns_daemon"));
  EXPECT_TRUE(filter.enabled(Level::Info, "tarndns_daemon"));
  EXPECT_FALSE(filter.enabled(Level::Info, "other"));
}

// With no bare level, an event that matches no target is refused; the second a= replaces the
// first, so a and a::x get error instead of debug.
TEST(LogFilter, UncoveredEventsDoNotPassAndLaterDirectiveReplacesEarlier) {
  const auto filter = LogFilter::parse_lenient("a=debug,a=error", nullptr);
  EXPECT_FALSE(filter.enabled(Level::Error, "b"));
  EXPECT_TRUE(filter.enabled(Level::Error, "a::x"));
  EXPECT_FALSE(filter.enabled(Level::Warn, "a"));
}

// The empty piece between the commas is skipped without a report, so only inof and x=loud come
// back, and the valid tarndns=debug still takes effect.
TEST(LogFilter, LenientParsingReportsEachUnusablePiece) {
  std::vector<std::pair<std::string, std::string>> ignored;
  const auto filter = LogFilter::parse_lenient("inof,,tarndns=debug,x=loud", &ignored);
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0].first, "inof");
  EXPECT_EQ(ignored[1].first, "x=loud");
  EXPECT_TRUE(filter.enabled(Level::Debug, "tarndns_daemon"));
}

// Strict parsing fails the whole list on one bad piece, yet still skips an empty one.
TEST(LogFilter, StrictParsingRefusesAnyBadPiece) {
  EXPECT_FALSE(LogFilter::parse_strict("debug,nope=loud").has_value());
  auto ok = LogFilter::parse_strict("debug,,tarndns=off");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->enabled(Level::Debug, "tarndns_server_x"));  // "tarndns" prefix: off
  EXPECT_FALSE(ok->enabled(Level::Error, "tarndns_server"));
  EXPECT_TRUE(ok->enabled(Level::Debug, "other"));
}

// Which TARNDNS_LOG values let query names into the log, as the README
// lists them: the server's INFO line per response, and the query-debug line
// (which the handler writes only with logging.debug_queries on).
TEST(LogFilter, EnvironmentValuesThatLetQueryNamesThrough) {
  struct Row {
    const char* value;
    bool response_line;
    bool query_debug_line;
  };
  // The numeric "3" is accepted as a level and behaves like info here.
  const Row rows[] = {
      {"info", true, false},
      {"3", true, false},
      {"debug", true, true},
      {"trace", true, true},
      {"warn", false, false},
      {"error", false, false},
      {"off", false, false},
      {"tarndns=info", true, false},
      {"warn,tarndns=info", true, false},
      {"warn,tarndns_server=debug", true, false},
      {"error,tarndns=debug", true, true},
      {"info,tarndns_server=warn", false, false},
      {"debug,tarndns=warn", false, false},
      {"warn,tarndns_daemon=debug", false, false},
      {"warn,tarndns_server::x=info", false, false},
      {"warn,tarndns::query_debug=debug", false, true},
  };
  // Each row is parsed strictly, then checked at info on kServerLogTarget for the response line
  // and at debug on tarndns::query_debug; "warn,tarndns_server::x=info" shows that a target longer
  // than the server's own does not apply to it.
  for (const auto& r : rows) {
    auto filter = LogFilter::parse_strict(r.value);
    ASSERT_TRUE(filter.has_value()) << r.value;
    EXPECT_EQ(filter->enabled(Level::Info, kServerLogTarget), r.response_line) << r.value;
    EXPECT_EQ(filter->enabled(Level::Debug, "tarndns::query_debug"), r.query_debug_line) << r.value;
  }
}

// Whole seconds plus microseconds make the six-digit fraction in the expected text exact.
std::chrono::system_clock::time_point fixed_time() {
  // 2025-01-31T23:59:59.123456Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1738367999) +
                                               std::chrono::microseconds(123456));
}

TEST(LineFormat, PlainLineWithTextAndDisplayFields) {
  const core::log::Field fields[] = {core::log::text("code", "TD-QUERY-TIMEOUT"),
                                     core::log::display("udp", "[127.0.0.1:5300]"),
                                     core::log::text("odd", "a\"b\\c\nd\x01")};
  const core::log::Event event{Level::Warn, "tarndns_daemon::handler", "upstream resolution failed; SERVFAIL",
                               fields};
  EXPECT_EQ(format_log_line(event, fixed_time(), false),
            "2025-01-31T23:59:59.123456Z  WARN tarndns_daemon::handler: upstream resolution failed; "
            "SERVFAIL code=\"TD-QUERY-TIMEOUT\" udp=[127.0.0.1:5300] odd=\"a\\\"b\\\\c\\nd\\u{1}\"\n");
}

TEST(LineFormat, LevelsAreRightAlignedInFiveColumns) {
  const std::pair<Level, std::string_view> levels[] = {{Level::Error, "ERROR"},
                                                       {Level::Warn, " WARN"},
                                                       {Level::Info, " INFO"},
                                                       {Level::Debug, "DEBUG"},
                                                       {Level::Trace, "TRACE"}};
  for (const auto& [level, shown] : levels) {
    const core::log::Event event{level, "t", "m", {}};
    // The timestamp takes 27 characters and one space follows, so the five-column level starts at
    // offset 28.
    EXPECT_EQ(format_log_line(event, fixed_time(), false).substr(28, 5), shown);
  }
}

TEST(LineFormat, ColoursOnlyWhenAsked) {
  const core::log::Event event{Level::Error, "tarndnsd", "startup failed", {}};
  // Colour is detected only by the presence of an escape byte; the message and its newline must
  // still appear unbroken in the coloured line.
  const auto coloured = format_log_line(event, fixed_time(), true);
  const auto plain = format_log_line(event, fixed_time(), false);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("startup failed\n"), std::string::npos);
}

}  // namespace
}  // namespace tarndns::daemon
