// The block-list text format, read line by line:
//   - lines are cut at '\n' (a "\r\n" pair ends a line too); a last piece
//     without '\n' is a line when it is not empty;
//   - after trimming Unicode white space, an empty line or one starting with
//     '#' or '!' is a comment; elsewhere text after a '#' is ignored;
//   - "ADDR name…" with ADDR one of 0.0.0.0, 127.0.0.1, ::, ::1,
//     0:0:0:0:0:0:0:1 (written exactly so) blocks each name exactly, except
//     localhost, localhost.localdomain, broadcasthost and local; a line led
//     by any other address is invalid;
//   - "*.name" blocks the names below name; a lone "name" blocks it and
//     everything below it; two or more names without an address are invalid.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/log.hpp"
#include "tarndns/core/name.hpp"
#include "tarndns/core/net_address.hpp"

namespace tarndns::blocking {
namespace {

namespace log = core::log;

constexpr std::array<std::string_view, 5> kSinkAddresses = {"0.0.0.0", "127.0.0.1", "::", "::1",
                                                            "0:0:0:0:0:0:0:1"};
constexpr std::array<std::string_view, 4> kSkippedHosts = {"localhost", "localhost.localdomain",
                                                           "broadcasthost", "local"};

template <std::size_t N>
bool one_of(std::string_view token, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), token) != set.end();
}

// Cheap pre-check before the full parse: an address has only hex digits,
// ':' and '.', so an ordinary domain token is ruled out at once.
bool may_be_address(std::string_view token) {
  for (char c : token) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return !token.empty();
}

bool is_address(std::string_view token) {
  return may_be_address(token) && core::IpAddr::parse(token).has_value();
}

// Splits at runs of Unicode white space; `text` is already trimmed.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    while (std::size_t n = core::leading_unicode_space(rest_)) rest_.remove_prefix(n);
    if (rest_.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < rest_.size() && core::leading_unicode_space(rest_.substr(end)) == 0) ++end;
    std::string_view token = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return token;
  }

 private:
  std::string_view rest_;
};

// The lines of a text as the loader counts them.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    if (nl == nullptr) {
      fn(text);
      return;
    }
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    text.remove_prefix(at + 1);
  }
}

std::uint64_t count_lines(std::string_view text) {
  std::uint64_t n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

}  // namespace

LoadStats RuleSet::load_str(std::string_view text, std::string_view source, std::uint64_t max_bytes,
                            std::uint64_t max_rules) {
  LoadStats stats;
  if (text.size() > max_bytes) {
    stats.skipped_over_limit = count_lines(text);
    if (log::enabled(log::Level::Warn, "tarndns_blocking"))
      log::emit(
          log::Level::Warn, "tarndns_blocking", "list exceeds max_bytes; refused",
          {log::text("source", std::string(source)), log::display("bytes", std::to_string(text.size()))});
    return stats;
  }

  // Size the table for this text once; a line rarely yields more than one name.
  const std::uint64_t room = max_rules > len_ ? max_rules - len_ : 0;
  const std::uint64_t text_room =
      room >= text.size() ? text.size() : std::min<std::uint64_t>(text.size(), room * core::kMaxNameBytes);
  reserve(static_cast<std::size_t>(std::min(count_lines(text), room)), static_cast<std::size_t>(text_room));

  const SourceId source_id = intern_source(source);

  // Insertions go through a short queue: each name's table group is
  // prefetched when it is queued and the insertion happens a few names
  // later, so the memory fetches of consecutive lines overlap. Insertion
  // order is kept, so duplicates and first-source-wins behave as without it.
  struct Pending {
    MatchKind kind;
    std::uint64_t hash;
    std::string name;
  };
  constexpr std::size_t kWindow = 16;
  std::array<Pending, kWindow> queue{};
  std::size_t head = 0;
  std::size_t queued = 0;

  auto insert_oldest = [&] {
    Pending& p = queue[head];
    switch (insert_hashed(p.kind, p.name, p.hash, source_id)) {
      case InsertOutcome::Inserted: ++stats.added; break;
      case InsertOutcome::Duplicate: ++stats.duplicates; break;
      case InsertOutcome::Invalid: ++stats.skipped_invalid; break;
    }
    head = (head + 1) % kWindow;
    --queued;
  };
  auto insert_all = [&] {
    while (queued != 0) insert_oldest();
  };
  auto insert = [&](MatchKind kind, std::string_view name) {
    if (queued == kWindow) insert_oldest();
    Pending& p = queue[(head + queued) % kWindow];
    if (!core::normalize_domain_into(name, p.name)) {
      ++stats.skipped_invalid;
      return;
    }
    p.kind = kind;
    p.hash = hash_of(p.name);
    prefetch(p.hash);
    ++queued;
  };

  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = core::trim_unicode_space(raw);
    if (line.empty() || line.front() == '#' || line.front() == '!') return;
    // Each queued name adds at most one rule, so the limit needs the queue
    // drained only when it could be reached.
    if (len_ + queued >= max_rules) insert_all();
    if (len_ >= max_rules) {
      ++stats.skipped_over_limit;
      return;
    }
    std::string_view body = line.substr(0, line.find('#'));
    Tokens tokens(core::trim_unicode_space(body));
    const auto first = tokens.next();
    if (!first) return;  // cannot happen: the line is not a comment

    if (is_address(*first)) {
      if (!one_of(*first, kSinkAddresses)) {
        ++stats.skipped_invalid;
        return;
      }
      while (auto host = tokens.next())
        if (!one_of(*host, kSkippedHosts)) insert(MatchKind::Exact, *host);
      return;
    }
    if (tokens.next()) {
      ++stats.skipped_invalid;
      return;
    }
    if (first->size() > 1 && first->starts_with("*."))
      insert(MatchKind::Wildcard, first->substr(2));
    else
      insert(MatchKind::Suffix, *first);
  });
  insert_all();
  return stats;
}

}  // namespace tarndns::blocking
