#pragma once
// The daemon's log output: a directive filter in front of a line formatter on
// standard output, installed once per process by `init_logging`.
//
// The filter is a list of directives, each a level alone or `target=level`.
// For an event, the target directive with the longest matching prefix
// decides; a level alone decides only for targets no directive names; an
// event that nothing covers does not pass.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarndns/core/log.hpp"

namespace tarndns::daemon {

// The environment variable whose valid value replaces the built filter.
inline constexpr std::string_view kLogFilterEnv = "TARNDNS_LOG";

// The log targets of the DNS libraries the daemon serves and forwards with.
inline constexpr std::string_view kServerLogTarget = "tarndns_server";
inline constexpr std::string_view kDnsLogTarget = "tarndns_dns";
inline constexpr std::string_view kResolverLogTarget = "tarndns_resolver";

// The most verbose level a directive lets through; Off passes nothing.
enum class LevelLimit : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct LogDirective {
  std::string target;  // empty: a level alone
  LevelLimit limit = LevelLimit::Off;
};

class LogFilter {
 public:
  LogFilter() = default;
  explicit LogFilter(std::vector<LogDirective> directives);

  // Every piece must parse; empty pieces are skipped. An error names the
  // first piece that does not parse.
  static std::expected<LogFilter, std::string> parse_strict(std::string_view text);
  // Pieces that do not parse are left out; each is reported as
  // (piece, reason) in `ignored`.
  static LogFilter parse_lenient(std::string_view text,
                                 std::vector<std::pair<std::string, std::string>>* ignored);

  bool enabled(core::log::Level level, std::string_view target) const noexcept;
  bool empty() const noexcept { return targets_.empty() && !bare_; }

 private:
  std::vector<LogDirective> targets_;  // longest target first; later duplicates replaced earlier
  std::optional<LevelLimit> bare_;
};

std::expected<LogDirective, std::string> parse_log_directive(std::string_view piece);

// The directive list built from `logging.level` and `logging.debug_queries`.
std::string build_directive_text(std::string_view level, bool debug_queries);

// One formatted line, line feed included.
std::string format_log_line(const core::log::Event& event, std::chrono::system_clock::time_point now,
                            bool colours);

// Whether NO_COLOR leaves colours on (unset or empty: on).
bool colours_wanted();

// Installs the process's log output. Called exactly once per process;
// a second call ends the process abnormally.
void init_logging(std::string_view level, bool debug_queries);

}  // namespace tarndns::daemon
