/*
 * Turns a comma-separated filter text into a LogFilter and installs a global sink that writes each
 * enabled event as one timestamped line on standard output. The filter comes from the environment
 * variable named by kLogFilterEnv when that value is valid UTF-8, parses strictly and is
 * non-empty. Otherwise build_directive_text derives the filter from the configured level and
 * debug_queries, and it is parsed leniently, with rejected pieces reported on stderr. A filter
 * holds at most one bare level plus per-target limits, and the longest target that is a prefix of
 * an event's target decides.
 */
#include "tarndns/daemon/logging_setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "tarndns/core/fatal.hpp"
#include "tarndns/core/quote.hpp"
#include "utf8.hpp"

namespace tarndns::daemon {
namespace {

using core::log::Level;

// Lowercases byte by byte in ASCII, so level names match in any case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The pieces of a comma-separated directive list, empty ones left out.
std::vector<std::string_view> directive_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop also runs when start equals the size, so text after a final comma is still examined;
  // 'warn,,x=info,' yields 'warn' and 'x=info'. Pieces are kept untrimmed.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!trim(piece).empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// nullopt: not a level.
std::optional<LevelLimit> parse_level(std::string_view text) {
  // Accepts the names in any case, or the digits 0 to 5, where 0 means off.
  const std::string l = lower(text);
  if (l == "trace" || l == "5") return LevelLimit::Trace;
  if (l == "debug" || l == "4") return LevelLimit::Debug;
  if (l == "info" || l == "3") return LevelLimit::Info;
  if (l == "warn" || l == "2") return LevelLimit::Warn;
  if (l == "error" || l == "1") return LevelLimit::Error;
  if (l == "off" || l == "0") return LevelLimit::Off;
  return std::nullopt;
}

// A target is a non-empty run of letters, digits, '_', ':', '-' and '.'.
bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Compares the underlying enum values: a level passes when its value is not above the limit's.
bool passes(LevelLimit limit, Level level) { return static_cast<int>(level) <= static_cast<int>(limit); }

// Returns the colour escape placed before the level name, one per level; any other value gets
// none.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// The installed output: the filter in front of the formatter, one whole
// write(2) per line under a lock so lines of different threads never mix.
class LineSink final : public core::log::Sink {
 public:
  LineSink(LogFilter filter, bool colours) : filter_(std::move(filter)), colours_(colours) {}

  bool enabled(Level level, std::string_view target) const noexcept override {
    return filter_.enabled(level, target);
  }

  // The line is formatted before the lock is taken, so only the write loop is serialised; a
  // partial write resumes where it stopped.
  void write(const core::log::Event& event) noexcept override {
    try {
      const std::string line = format_log_line(event, std::chrono::system_clock::now(), colours_);
      std::lock_guard lock(mutex_);
      std::string_view rest = line;
      while (!rest.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        // An interrupted write is retried with the same remaining text.
        if (n < 0 && errno == EINTR) continue;
        // Any other failure, or a write of zero bytes, is reported once on stderr and the rest of
        // the line is dropped.
        if (n <= 0) {
          const std::string msg = fmt::format("failed to write log line: {}\n", std::strerror(errno));
          [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    } catch (...) {
      // Out of memory while formatting: the line is lost.
    }
  }

 private:
  LogFilter filter_;
  bool colours_;
  std::mutex mutex_;
};

}  // namespace

// A piece without '=' must be a bare level and yields an empty target; 'tarndns=debug' yields
// target 'tarndns' at Debug.
std::expected<LogDirective, std::string> parse_log_directive(std::string_view piece) {
  piece = trim(piece);
  if (piece.empty()) return std::unexpected(std::string("empty directive"));
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(piece)) return LogDirective{"", *level};
    return std::unexpected(
        fmt::format("invalid level `{}`; expected one of trace, debug, info, "
                    "warn, error, off (or target=level)",
                    piece));
  }
  const std::string_view target = trim(piece.substr(0, eq));
  const std::string_view level_text = trim(piece.substr(eq + 1));
  if (target.empty()) return std::unexpected(std::string("missing target before `=`"));
  // Brackets or braces anywhere in the target are refused with their own message, before the
  // character check.
  if (target.find('[') != std::string_view::npos || target.find('{') != std::string_view::npos) {
    return std::unexpected(std::string("span and field filters are not supported"));
  }
  if (!valid_target(target)) return std::unexpected(fmt::format("invalid target `{}`", target));
  auto level = parse_level(level_text);
  if (!level) {
    return std::unexpected(
        fmt::format("invalid level `{}`; expected one of trace, debug, info, "
                    "warn, error, off",
                    level_text));
  }
  return LogDirective{std::string(target), *level};
}

// Targets are stored unique and sorted longest first, so enabled can stop at the first prefix
// match: with 'tarndns' and 'tarndns::query_debug' both present, the second decides for its own
// target. Targets of equal length keep their input order.
LogFilter::LogFilter(std::vector<LogDirective> directives) {
  for (auto& d : directives) {
    if (d.target.empty()) {
      bare_ = d.limit;  // a later bare level replaces an earlier one
      continue;
    }
    auto same = std::find_if(targets_.begin(), targets_.end(),
                             [&](const LogDirective& t) { return t.target == d.target; });
    if (same != targets_.end()) {
      same->limit = d.limit;  // later directive for the same target wins
    } else {
      targets_.push_back(std::move(d));
    }
  }
  std::stable_sort(targets_.begin(), targets_.end(), [](const LogDirective& a, const LogDirective& b) {
    return a.target.size() > b.target.size();
  });
}

// Fails on the first bad piece and names it; text with no pieces yields an empty filter.
std::expected<LogFilter, std::string> LogFilter::parse_strict(std::string_view text) {
  std::vector<LogDirective> directives;
  for (const std::string_view piece : directive_pieces(text)) {
    auto d = parse_log_directive(piece);
    if (!d) return std::unexpected(fmt::format("`{}`: {}", piece, d.error()));
    directives.push_back(std::move(*d));
  }
  return LogFilter(std::move(directives));
}

// Keeps every piece that parses and, when ignored is given, records each rejected piece with its
// reason.
LogFilter LogFilter::parse_lenient(std::string_view text,
                                   std::vector<std::pair<std::string, std::string>>* ignored) {
  std::vector<LogDirective> directives;
  for (const std::string_view piece : directive_pieces(text)) {
    auto d = parse_log_directive(piece);
    if (d) {
      directives.push_back(std::move(*d));
    } else if (ignored != nullptr) {
      ignored->emplace_back(std::string(piece), d.error());
    }
  }
  return LogFilter(std::move(directives));
}

// Prefixes are raw text, not whole segments: 'tarndns' also matches 'tarndnsd' and
// 'tarndns_daemon::handler' unless a longer directive matches first.
bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  for (const auto& d : targets_) {
    if (target.starts_with(d.target)) return passes(d.limit, level);
  }
  // With no matching target and no bare level, every event is off.
  return bare_.has_value() && passes(*bare_, level);
}

// Example: level 'info' without debug_queries gives
// 'info,tarndns=info,tarndnsd=info,tarndns::query_debug=off', then the server, DNS and resolver
// targets at warn; with debug_queries those become debug and info. The level goes in unchecked.
std::string build_directive_text(std::string_view level, bool debug_queries) {
  const std::string_view lib = debug_queries ? "info" : "warn";
  return fmt::format("{},tarndns=info,tarndnsd=info,tarndns::query_debug={},{}={},{}={},{}={}", level,
                     debug_queries ? "debug" : "off", kServerLogTarget, lib, kDnsLogTarget, lib,
                     kResolverLogTarget, lib);
}

std::string format_log_line(const core::log::Event& event, std::chrono::system_clock::time_point now,
                            bool colours) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(now.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = since_epoch - secs;
  // Before the epoch the remainder is negative and is moved into the seconds: -1.5 s gives -1 s
  // and -500000 us, then -2 s and 500000 us.
  if (micros.count() < 0) {
    secs -= seconds(1);
    micros += seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);

  std::string out;
  out.reserve(128);
  if (colours) out += kDim;
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros.count());
  if (colours) out += kReset;
  out.push_back(' ');
  if (colours) out += level_colour(event.level);
  out += fmt::format("{:>5}", core::log::level_name(event.level));
  if (colours) out += kReset;
  out.push_back(' ');
  if (colours) out += kDim;
  out += event.target;
  out.push_back(':');
  if (colours) out += kReset;
  out.push_back(' ');
  out += event.message;
  for (const auto& field : event.fields) {
    out.push_back(' ');
    out += field.name;
    out.push_back('=');
    // Text fields go through core::append_quoted; fields in any other form are written as they
    // are.
    if (field.form == core::log::Field::Form::Text) {
      core::append_quoted(out, field.value);
    } else {
      out += field.value;
    }
  }
  out.push_back('\n');
  return out;
}

// NO_COLOR set to any non-empty value turns colours off; unset or empty keeps them on.
bool colours_wanted() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

void init_logging(std::string_view level, bool debug_queries) {
  static std::atomic<bool> installed{false};
  // A second call is fatal rather than ignored, because the sink is global.
  if (installed.exchange(true)) core::fatal("Unable to install global subscriber");

  std::optional<LogFilter> filter;
  if (const char* env = std::getenv(std::string(kLogFilterEnv).c_str())) {
    const std::string_view value(env);
    if (is_valid_utf8(value)) {
      // An environment filter that is not valid UTF-8, fails to parse or has no directives is
      // dropped silently in favour of the configured one.
      if (auto parsed = LogFilter::parse_strict(value); parsed && !parsed->empty()) {
        filter = std::move(*parsed);
      }
    }
  }
  if (!filter) {
    std::vector<std::pair<std::string, std::string>> ignored;
    filter = LogFilter::parse_lenient(build_directive_text(level, debug_queries), &ignored);
    for (const auto& [piece, reason] : ignored) {
      std::fputs(fmt::format("ignoring `{}`: {}\n", piece, reason).c_str(), stderr);
    }
  }
  core::log::set_sink(std::make_shared<LineSink>(std::move(*filter), colours_wanted()));
}

}  // namespace tarndns::daemon
