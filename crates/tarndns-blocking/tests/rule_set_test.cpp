/*
 * Unit tests for RuleSet's insert_kind, match_domain and find_rule. A table of rule sets and
 * lookups fixes which rule covers a name. Further tests cover duplicate and invalid inserts, tens
 * of thousands of rules with a copy and a move, many distinct sources, concurrent reads, and names
 * at the length limits. Rules go in through set_of, which expects each one to be inserted, and
 * expected matches are built with m, whose source defaults to the same "test" as Rule.
 */
#include "tarndns/blocking/rule_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using tarndns::blocking::InsertOutcome;
using tarndns::blocking::MatchKind;
using tarndns::blocking::RuleMatch;
using tarndns::blocking::RuleMeta;
using tarndns::blocking::RuleSet;

namespace {

struct Rule {
  MatchKind kind;
  std::string name;
  std::string source = "test";
};

struct Lookup {
  std::string name;
  std::optional<RuleMatch> expected;
};

// Uses EXPECT rather than ASSERT, so a refused rule is reported by name and the set is still
// returned.
RuleSet set_of(const std::vector<Rule>& rules) {
  RuleSet set;
  for (const auto& r : rules)
    EXPECT_EQ(set.insert_kind(r.kind, r.name, r.source), InsertOutcome::Inserted) << r.name;
  return set;
}

RuleMatch m(std::string rule, MatchKind kind, std::string source = "test") {
  return RuleMatch{std::move(rule), std::move(source), kind};
}

}  // namespace

TEST(RuleSet, MatchExamples) {
  // A suffix rule covers its name and every name below it, a wildcard covers only names below it,
  // and an exact rule covers only its own name. Matching goes by whole labels from the right, so
  // "xcom" is not under com. The deepest rule wins, and an exact rule wins for its own name.
  // Lookups are not normalised: upper case or a trailing dot misses, while empty labels below the
  // rule ("a..example.com", ".example.com") still match a suffix.
  const struct {
    std::vector<Rule> rules;
    std::vector<Lookup> lookups;
  } cases[] = {
      {{{MatchKind::Suffix, "example.com"}},
       {{"example.com", m("example.com", MatchKind::Suffix)},
        {"a.example.com", m("example.com", MatchKind::Suffix)},
        {"a.b.example.com", m("example.com", MatchKind::Suffix)},
        {"notexample.com", std::nullopt},
        {"com", std::nullopt}}},
      {{{MatchKind::Wildcard, "example.com"}},
       {{"a.example.com", m("example.com", MatchKind::Wildcard)},
        {"a.b.example.com", m("example.com", MatchKind::Wildcard)},
        {"example.com", std::nullopt}}},
      {{{MatchKind::Exact, "example.com"}},
       {{"example.com", m("example.com", MatchKind::Exact)}, {"a.example.com", std::nullopt}}},
      {{{MatchKind::Suffix, "example.com"}, {MatchKind::Suffix, "ads.example.com"}},
       {{"x.ads.example.com", m("ads.example.com", MatchKind::Suffix)},
        {"x.example.com", m("example.com", MatchKind::Suffix)}}},
      {{{MatchKind::Suffix, "example.com", "S1"}, {MatchKind::Wildcard, "example.com", "S2"}},
       {{"a.example.com", m("example.com", MatchKind::Wildcard, "S2")},
        {"example.com", m("example.com", MatchKind::Suffix, "S1")}}},
      {{{MatchKind::Exact, "a.example.com"}, {MatchKind::Suffix, "example.com"}},
       {{"a.example.com", m("a.example.com", MatchKind::Exact)},
        {"b.a.example.com", m("example.com", MatchKind::Suffix)}}},
      // The deepest rule wins whatever its kind, even a wildcard over an exact parent.
      {{{MatchKind::Wildcard, "b.example.com", "deep"},
        {MatchKind::Exact, "b.example.com", "x"},
        {MatchKind::Suffix, "example.com", "shallow"}},
       {{"c.b.example.com", m("b.example.com", MatchKind::Wildcard, "deep")},
        {"b.example.com", m("b.example.com", MatchKind::Exact, "x")}}},
      // A deep rule whose parents are not rules themselves.
      {{{MatchKind::Suffix, "x.y.z.example.org"}},
       {{"a.x.y.z.example.org", m("x.y.z.example.org", MatchKind::Suffix)},
        {"y.z.example.org", std::nullopt},
        {"org", std::nullopt}}},
      // Names not in normal form are compared as they are.
      {{{MatchKind::Suffix, "example.com"}, {MatchKind::Exact, "exact.org"}},
       {{"Example.com", std::nullopt},
        {"a.Example.com", std::nullopt},
        {"example.com.", std::nullopt},
        {"a..example.com", m("example.com", MatchKind::Suffix)},
        {".example.com", m("example.com", MatchKind::Suffix)},
        {"EXACT.org", std::nullopt},
        {"", std::nullopt}}},
      // Top-level and single-label rules.
      {{{MatchKind::Suffix, "com"}, {MatchKind::Wildcard, "net"}},
       {{"com", m("com", MatchKind::Suffix)},
        {"a.com", m("com", MatchKind::Suffix)},
        {"net", std::nullopt},
        {"a.net", m("net", MatchKind::Wildcard)},
        {"xcom", std::nullopt}}},
  };
  for (const auto& c : cases) {
    const RuleSet set = set_of(c.rules);
    for (const auto& l : c.lookups) {
      const auto got = set.match_domain(l.name);
      // Presence is compared first and the fields only when both sides hold a value, so a wrong
      // presence is reported without reading an empty optional.
      EXPECT_EQ(got.has_value(), l.expected.has_value()) << "lookup " << l.name;
      if (got && l.expected) {
        EXPECT_EQ(got->rule, l.expected->rule) << "lookup " << l.name;
        EXPECT_EQ(got->source, l.expected->source) << "lookup " << l.name;
        EXPECT_EQ(got->kind, l.expected->kind) << "lookup " << l.name;
      }
    }
  }
}

TEST(RuleSet, EmptySetMatchesNothing) {
  const RuleSet set;
  EXPECT_EQ(set.len(), 0u);
  EXPECT_EQ(set.match_domain("example.com"), std::nullopt);
  EXPECT_EQ(set.match_domain(""), std::nullopt);
  EXPECT_EQ(set.find_rule(MatchKind::Exact, "example.com"), std::nullopt);
}

// Insertion normalises, so "Example.COM." and " example.com " duplicate the plain spelling. Each
// kind is its own rule, which gives three rules for one name.
TEST(RuleSet, DuplicatesAndKindsCountSeparately) {
  RuleSet set;
  EXPECT_EQ(set.insert_kind(MatchKind::Suffix, "Example.COM.", "first"), InsertOutcome::Inserted);
  EXPECT_EQ(set.insert_kind(MatchKind::Suffix, "example.com", "second"), InsertOutcome::Duplicate);
  EXPECT_EQ(set.len(), 1u);
  EXPECT_EQ(set.insert_kind(MatchKind::Exact, "example.com", "exact"), InsertOutcome::Inserted);
  EXPECT_EQ(set.insert_kind(MatchKind::Wildcard, "example.com", "wild"), InsertOutcome::Inserted);
  EXPECT_EQ(set.insert_kind(MatchKind::Wildcard, " example.com ", "again"), InsertOutcome::Duplicate);
  EXPECT_EQ(set.len(), 3u);

  // The first insertion keeps its source.
  EXPECT_EQ(set.find_rule(MatchKind::Suffix, "example.com"), (RuleMeta{"example.com", "first"}));
  EXPECT_EQ(set.find_rule(MatchKind::Exact, "example.com"), (RuleMeta{"example.com", "exact"}));
  EXPECT_EQ(set.find_rule(MatchKind::Wildcard, "example.com"), (RuleMeta{"example.com", "wild"}));
  // For the name itself the exact rule wins; for a child, the wildcard beats the suffix on the
  // same name.
  EXPECT_EQ(set.match_domain("example.com"), m("example.com", MatchKind::Exact, "exact"));
  EXPECT_EQ(set.match_domain("a.example.com"), m("example.com", MatchKind::Wildcard, "wild"));
}

// Each name is refused for every kind: empty, with an empty label, with a "*." prefix (wildcards
// come from the kind, not the spelling), 254 bytes long, or non-ASCII. Nothing is added.
TEST(RuleSet, InvalidNamesChangeNothing) {
  RuleSet set;
  for (const std::string& name :
       {std::string(""), std::string("a..b"), std::string("*.example.com"), std::string(254, 'a'),
        std::string("b\xC3\xBC"
                    "cher.example")}) {
    for (MatchKind kind : {MatchKind::Exact, MatchKind::Suffix, MatchKind::Wildcard})
      EXPECT_EQ(set.insert_kind(kind, name, "x"), InsertOutcome::Invalid) << name;
  }
  EXPECT_EQ(set.len(), 0u);
  EXPECT_EQ(set.match_domain("a..b"), std::nullopt);
}

TEST(RuleSet, ManyRulesSurviveGrowthAndCopies) {
  // Enough names to force several rehashes, each checked afterwards.
  RuleSet set;
  // Kinds cycle with i % 3 and sources with i % 5; the zone part (i % 97) makes many names share
  // parents.
  constexpr int kNames = 50000;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test";
    const MatchKind kind = static_cast<MatchKind>(i % 3);
    ASSERT_EQ(set.insert_kind(kind, name, "src" + std::to_string(i % 5)), InsertOutcome::Inserted);
  }
  EXPECT_EQ(set.len(), std::uint64_t{kNames});
  // The copy is taken before the move, so each must hold every rule on its own.
  RuleSet copy = set;
  RuleSet moved = std::move(set);
  // The moved-from set is expected to be empty and to match nothing.
  EXPECT_EQ(set.len(), 0u);
  EXPECT_EQ(set.match_domain("n1.zone1.test"), std::nullopt);
  for (const RuleSet* s : {&copy, &moved}) {
    for (int i = 0; i < kNames; ++i) {
      const std::string name = "n" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test";
      const MatchKind kind = static_cast<MatchKind>(i % 3);
      const auto own = s->match_domain(name);
      // A wildcard does not match its own name, so its rule is checked through the child "x." +
      // name.
      if (kind == MatchKind::Wildcard) {
        EXPECT_EQ(own, std::nullopt);
        ASSERT_EQ(s->match_domain("x." + name), m(name, kind, "src" + std::to_string(i % 5)));
      } else {
        ASSERT_EQ(own, m(name, kind, "src" + std::to_string(i % 5)));
      }
    }
    // n1 was inserted under zone1 (1 % 97 = 1), so this name was never inserted.
    EXPECT_EQ(s->match_domain("n1.zone2.test"), std::nullopt);
  }
}

TEST(RuleSet, ManySourcesKeepTheirLabels) {
  // More distinct sources than fit the compact per-rule source field.
  RuleSet set;
  constexpr int kSources = 70000;
  for (int i = 0; i < kSources; ++i)
    ASSERT_EQ(
        set.insert_kind(MatchKind::Suffix, "d" + std::to_string(i) + ".test", "file-" + std::to_string(i)),
        InsertOutcome::Inserted);
  // Samples every 997th source from 0 up through a subdomain of each suffix rule, then checks the
  // last name itself.
  for (int i = 0; i < kSources; i += 997)
    EXPECT_EQ(set.match_domain("www.d" + std::to_string(i) + ".test")->source, "file-" + std::to_string(i));
  EXPECT_EQ(set.match_domain("d69999.test")->source, "file-69999");
}

// Four threads read the set through a const reference after all inserts. Keys 0 to 3999 are used,
// of which only those below 2000 were inserted. Wrong answers are counted atomically and checked
// once every thread has joined.
TEST(RuleSet, ConcurrentLookupsAgree) {
  RuleSet set;
  for (int i = 0; i < 2000; ++i)
    set.insert_kind(MatchKind::Suffix, "s" + std::to_string(i) + ".example", "x");
  const RuleSet& shared = set;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const int k = i % 4000;
        const bool hit = shared.match_domain("a.s" + std::to_string(k) + ".example").has_value();
        if (hit != (k < 2000)) wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RuleSet, LongNamesAreComparedInFull) {
  // Names past the in-slot size share their first bytes and length and
  // differ only near the end.
  const std::string head(40, 'a');
  RuleSet set;
  ASSERT_EQ(set.insert_kind(MatchKind::Exact, head + "1.example.com", "one"), InsertOutcome::Inserted);
  ASSERT_EQ(set.insert_kind(MatchKind::Suffix, head + "2.example.com", "two"), InsertOutcome::Inserted);
  // Duplicate detection on a long name must also compare it in full and keep the first source.
  ASSERT_EQ(set.insert_kind(MatchKind::Suffix, head + "2.example.com", "dup"), InsertOutcome::Duplicate);
  EXPECT_EQ(set.match_domain(head + "1.example.com"), m(head + "1.example.com", MatchKind::Exact, "one"));
  EXPECT_EQ(set.match_domain("x." + head + "2.example.com"),
            m(head + "2.example.com", MatchKind::Suffix, "two"));
  // Same length and same first 40 bytes as the stored names, differing by one character near the
  // end, so a match needs the whole name compared.
  EXPECT_EQ(set.match_domain(head + "3.example.com"), std::nullopt);
  EXPECT_EQ(set.match_domain(head + "1.example.org"), std::nullopt);
  EXPECT_EQ(set.find_rule(MatchKind::Suffix, head + "2.example.com"),
            (RuleMeta{head + "2.example.com", "two"}));

  // The longest names and labels the normaliser allows.
  const std::string label63(63, 'b');
  // Three 63-byte labels and a 61-byte label joined by three dots make 253 bytes, the longest name
  // accepted.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'c');
  ASSERT_EQ(longest.size(), 253u);
  ASSERT_EQ(set.insert_kind(MatchKind::Wildcard, longest, "long"), InsertOutcome::Inserted);
  EXPECT_EQ(set.match_domain(longest), std::nullopt);
  // This 255-byte query is longer than any insertable name, yet it still matches the wildcard.
  EXPECT_EQ(set.match_domain("d." + longest), m(longest, MatchKind::Wildcard, "long"));
}

// Query length is not bounded by rule length. A name with 366 bytes of 60-byte labels in front, or
// with 200 extra labels, still matches its suffix or wildcard rule, and misses when no rule covers
// its end.
TEST(RuleSet, QueriesLongerThanAnyNameStillMatchTheirSuffixes) {
  const RuleSet set = set_of({{MatchKind::Suffix, "example.com"}, {MatchKind::Wildcard, "net"}});
  std::string deep;
  for (int i = 0; i < 6; ++i) deep += std::string(60, static_cast<char>('a' + i)) + ".";
  EXPECT_GT(deep.size(), 300u);
  EXPECT_EQ(set.match_domain(deep + "example.com"), m("example.com", MatchKind::Suffix));
  EXPECT_EQ(set.match_domain(deep + "net"), m("net", MatchKind::Wildcard));
  std::string many_labels;
  for (int i = 0; i < 200; ++i) many_labels += "a.";
  EXPECT_EQ(set.match_domain(many_labels + "example.com"), m("example.com", MatchKind::Suffix));
  EXPECT_EQ(set.match_domain(many_labels + "example.org"), std::nullopt);
}
