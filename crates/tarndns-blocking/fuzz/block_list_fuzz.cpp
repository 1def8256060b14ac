// Any text as a block list, under limits taken from the input: the load
// keeps to its limits, a second load of the same text finds only
// duplicates, and every lone name it accepted is matched afterwards.
//
// Input: two bytes choose the byte and rule limits, the rest is the list.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/log.hpp"
#include "tarndns/core/name.hpp"

namespace {

using namespace tarndns::blocking;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "block_list_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A token the loader reads as a plain name rule for sure: domain characters
// only, not led by "*." and not something that could be read as an address.
bool plain_name_token(std::string_view token) {
  if (token.empty() || token.starts_with("*.")) return false;
  bool letter_beyond_hex = false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
    if ((c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '-' || c == '_') letter_beyond_hex = true;
  }
  return letter_beyond_hex;
}

void check_lone_names(const RuleSet& set, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = tarndns::core::trim_unicode_space(line);
    if (line.starts_with('!') || !plain_name_token(line)) continue;
    auto name = tarndns::core::normalize_domain(line);
    if (!name) continue;
    const auto match = set.match_domain(*name);
    if (!match) fail("an accepted lone name is not blocked", *name);
    if (match->kind != MatchKind::Suffix && match->kind != MatchKind::Exact)
      fail("lone name matched as wildcard");
    if (!set.covers(*name)) fail("covers() disagrees with match_domain()", *name);
    const std::string below = "x." + *name;
    if (below.size() <= 253 && set.covers(below) != set.match_domain(below).has_value())
      fail("covers() disagrees with match_domain() below a name", below);
  }
}

}  // namespace

// Every event is built (so its fields are exercised) and then dropped.
class DiscardSink final : public tarndns::core::log::Sink {
 public:
  bool enabled(tarndns::core::log::Level, std::string_view) const noexcept override { return true; }
  void write(const tarndns::core::log::Event&) noexcept override {}
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarndns::core::log::set_sink(std::make_shared<DiscardSink>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t max_bytes =
      data[0] & 0x80 ? std::numeric_limits<std::uint64_t>::max() : (data[0] & 0x7F) * 16;
  const std::uint64_t max_rules = data[1] == 0xFF ? std::numeric_limits<std::uint64_t>::max() : data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  RuleSet set;
  const LoadStats first = set.load_str(text, "fuzz", max_bytes, max_rules);
  if (set.len() != first.added) fail("len() differs from the rules added");
  // The limit is checked once per line, so the line that reaches it is read
  // whole (a hosts line may name many hosts); every later line is skipped.
  std::size_t longest_line = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    longest_line = std::max(longest_line, end - at);
    at = end + 1;
  }
  if (max_rules != std::numeric_limits<std::uint64_t>::max() && first.added > max_rules + longest_line / 2)
    fail("more rules than the limit and one line allow");
  if (text.size() > max_bytes && (first.added != 0 || first.duplicates != 0 || first.skipped_invalid != 0))
    fail("an over-long text was read");

  const bool complete = first.skipped_over_limit == 0;
  if (!complete) return 0;
  const LoadStats second = set.load_str(text, "fuzz-again", std::numeric_limits<std::uint64_t>::max(),
                                        std::numeric_limits<std::uint64_t>::max());
  if (second.added != 0) fail("a second load of the same text added rules");
  if (second.duplicates != first.added + first.duplicates) fail("a second load counted other duplicates");
  if (second.skipped_invalid != first.skipped_invalid) fail("a second load found other invalid lines");
  check_lone_names(set, text);
  return 0;
}
