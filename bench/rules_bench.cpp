// Block-list rule-set benchmark: loads a generated 1,000,000-line list and
// measures load time, memory and lookup rates on one thread.
//
// Last lines, one figure each ("name: value"):
//   load_seconds, rss_mb, bytes_per_rule, lookups_per_sec_hit,
//   lookups_per_sec_miss, engine_decisions_per_sec.

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tarndns/blocking/rule_set.hpp"

#include "engine_decisions.hpp"

namespace {

using tarndns::blocking::LoadStats;
using tarndns::blocking::MatchKind;
using tarndns::blocking::RuleSet;

constexpr std::size_t kLines = 1'000'000;
constexpr std::size_t kBaseDomains = 400'000;
constexpr std::size_t kLookups = 2'000'000;

// Deterministic generator so runs compare.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * 4096.0;
}

std::string random_label(Rng& rng, std::size_t min_len, std::size_t max_len) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  static constexpr char kAll[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t len = min_len + rng.below(max_len - min_len + 1);
  std::string out;
  out.reserve(len);
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0 && i + 1 < len && rng.below(20) == 0)
      out += '-';
    else
      out += (i == 0) ? kLetters[rng.below(26)] : kAll[rng.below(36)];
  }
  return out;
}

// Registrable domains shared by the list's entries, as in real lists where
// one site contributes several host names.
std::vector<std::string> base_domains(Rng& rng, std::size_t count) {
  static const char* const kTlds[] = {"com",  "com", "com", "com", "com", "net", "net", "org", "io",
                                      "info", "de",  "ru",  "xyz", "co",  "uk",  "fr",  "top", "online"};
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    out.push_back(random_label(rng, 4, 14) + "." + kTlds[rng.below(std::size(kTlds))]);
  return out;
}

std::string host_name(Rng& rng, const std::vector<std::string>& bases) {
  static const char* const kPrefixes[] = {"ads",     "www",       "track",     "cdn", "api",
                                          "metrics", "pixel",     "stats",     "ad",  "t",
                                          "log",     "telemetry", "analytics", "img", "static"};
  const std::string& base = bases[rng.below(bases.size())];
  const std::size_t roll = rng.below(100);
  auto prefix = [&] {
    return rng.below(2) == 0 ? std::string(kPrefixes[rng.below(std::size(kPrefixes))])
                             : random_label(rng, 2, 10);
  };
  if (roll < 35) return base;                     // 2 labels
  if (roll < 80) return prefix() + "." + base;    // 3 labels
  return prefix() + "." + prefix() + "." + base;  // 4 labels
}

struct Generated {
  std::string text;
  std::vector<std::string> hits;  // query names that a rule covers
};

Generated generate(std::size_t lines, bool with_hits) {
  Rng rng{42};
  const auto bases = base_domains(rng, kBaseDomains);
  Generated g;
  g.text.reserve(lines * 40);
  if (with_hits) g.hits.reserve(lines);
  const char* header[] = {"# Generated block list for the rule-set benchmark",
                          "! Mixed: plain domains, wildcards and hosts-file lines", "#"};
  for (const char* line : header) g.text.append(line).append("\n");
  for (std::size_t i = std::size(header); i < lines; ++i) {
    const std::size_t roll = rng.below(100);
    std::string name = host_name(rng, bases);
    if (roll < 80) {
      g.text.append(name).append("\n");
      const bool self = rng.below(2) == 0;
      if (with_hits) g.hits.push_back(self ? name : "x." + name);
    } else if (roll < 90) {
      g.text.append("*.").append(name).append("\n");
      if (with_hits) g.hits.push_back("sub." + name);
    } else {
      g.text.append(rng.below(4) == 0 ? "127.0.0.1 " : "0.0.0.0 ").append(name).append("\n");
      if (with_hits) g.hits.push_back(name);
    }
  }
  return g;
}

// Query names that no rule covers: fresh registrable domains under the same TLDs.
std::vector<std::string> miss_names(std::size_t count) {
  Rng rng{7};
  auto bases = base_domains(rng, count);
  for (auto& b : bases) b = "m" + b;  // keeps them apart from the list's own names
  return bases;
}

// Query names packed back to back in the order they are asked, as a server
// would have each one at hand in its just-read packet.
struct Queries {
  std::string bytes;
  std::vector<std::string_view> names;
  explicit Queries(const std::vector<std::string>& list) {
    std::size_t total = 0;
    for (const auto& n : list) total += n.size();
    bytes.reserve(total);
    for (const auto& n : list) bytes += n;
    std::size_t at = 0;
    for (const auto& n : list) {
      names.emplace_back(bytes.data() + at, n.size());
      at += n.size();
    }
  }
  std::size_t size() const { return names.size(); }
  std::string_view operator[](std::size_t i) const { return names[i]; }
};

template <typename Names>
double lookups_per_sec(const RuleSet& set, const Names& names, std::size_t total, std::size_t& matched) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < total; ++i)
    if (set.match_domain(names[i % names.size()])) ++matched;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(total) / took.count();
}

// ---------------------------------------------------------------------------
// engine_decisions_per_sec: policy-engine decisions per second against the
// loaded block set (bench/engine_decisions.hpp); no line when it has none.
std::optional<double> engine_decisions_figure(const RuleSet& block) {
  return tarndns::bench::engine_decisions_per_sec(block);
}
// ---------------------------------------------------------------------------

}  // namespace

int main() {
  malloc_trim(0);
  const double rss_empty = rss_bytes();

  RuleSet set;
  LoadStats stats;
  double load_seconds = 0;
  {
    const Generated g = generate(kLines, false);
    const auto start = std::chrono::steady_clock::now();
    stats = set.load_str(g.text, "/var/lib/tarndns/lists/bench.txt", 1ull << 30, 2'000'000);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    load_seconds = took.count();
  }  // the text is released here
  malloc_trim(0);
  const double rss_after = rss_bytes();
  const double bytes_per_rule = (rss_after - rss_empty) / static_cast<double>(set.len());

  // The same list again, this time for the names that its rules cover.
  std::vector<std::string> hits = generate(kLines, true).hits;
  // Queries arrive in no particular order: ask in a shuffled order, not in
  // the list's (which would walk the name text front to back).
  Rng shuffle{99};
  for (std::size_t i = hits.size(); i > 1; --i) std::swap(hits[i - 1], hits[shuffle.below(i)]);
  malloc_trim(0);
  // A fresh name may still fall under a list entry by chance; keep true misses only.
  auto misses = miss_names(kLookups / 4);
  std::erase_if(misses, [&](const std::string& n) { return set.match_domain(n).has_value(); });

  const Queries hit_queries(hits);
  const Queries miss_queries(misses);
  std::size_t matched_hits = 0, matched_misses = 0;
  const double hit_rate = lookups_per_sec(set, hit_queries, kLookups, matched_hits);
  const double miss_rate = lookups_per_sec(set, miss_queries, kLookups, matched_misses);

  std::printf("lines: %zu\n", kLines);
  std::printf("rules: %llu\n", static_cast<unsigned long long>(set.len()));
  std::printf("added: %llu duplicates: %llu skipped_invalid: %llu skipped_over_limit: %llu\n",
              static_cast<unsigned long long>(stats.added), static_cast<unsigned long long>(stats.duplicates),
              static_cast<unsigned long long>(stats.skipped_invalid),
              static_cast<unsigned long long>(stats.skipped_over_limit));
  std::printf("hit lookups matched: %zu of %zu; miss lookups matched: %zu of %zu\n", matched_hits, kLookups,
              matched_misses, kLookups);
  std::printf("load_seconds: %.3f\n", load_seconds);
  std::printf("rss_mb: %.1f\n", rss_after / (1024.0 * 1024.0));
  std::printf("bytes_per_rule: %.1f\n", bytes_per_rule);
  std::printf("lookups_per_sec_hit: %.0f\n", hit_rate);
  std::printf("lookups_per_sec_miss: %.0f\n", miss_rate);
  if (auto rate = engine_decisions_figure(set)) std::printf("engine_decisions_per_sec: %.0f\n", *rate);
  return (matched_hits == kLookups && matched_misses == 0) ? 0 : 1;
}
