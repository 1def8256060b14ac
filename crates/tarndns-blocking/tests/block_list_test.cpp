/*
 * Checks how RuleSet::load_str turns block-list text into rules. Each row of a table is loaded
 * into a fresh set with limits too large to matter. The result is then compared on the four
 * LoadStats counters (added, duplicates, invalid, over limit), on the set size, and on
 * match_domain lookups made through check_matches. A fixture that captures log records covers the
 * two limits: the byte limit refuses a whole text with one warning, and the rule limit is checked
 * before each line, counting rules from earlier loads and inserts.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/log_capture.hpp"

using tarndns::blocking::InsertOutcome;
using tarndns::blocking::LoadStats;
using tarndns::blocking::MatchKind;
using tarndns::blocking::RuleMatch;
using tarndns::blocking::RuleSet;
namespace tlog = tarndns::core::log;

namespace {

// 2^30, passed as both the byte limit and the rule limit wherever a test wants neither limit to
// apply.
constexpr std::uint64_t kBig = 1u << 30;
// Source label passed to every load; check_matches expects each match to report it back.
constexpr const char* kSource = "/etc/lists/ads.txt";

struct Expect {
  std::string name;
  std::optional<MatchKind> kind;  // nullopt: no rule covers the name
  std::string rule = "";          // the covering rule's name when it differs from `name`
};

struct Case {
  std::string what;
  std::string text;
  LoadStats stats;
  std::uint64_t len;
  std::vector<Expect> expect;
};

void check_matches(const RuleSet& set, const Case& c) {
  for (const auto& e : c.expect) {
    const auto got = set.match_domain(e.name);
    if (!e.kind) {
      // gtest only builds the streamed message when the check fails, which means got holds a
      // value, so this dereference never reads an empty optional.
      EXPECT_EQ(got, std::nullopt) << c.what << ": " << e.name << " matched " << got->rule;
      continue;
    }
    // ASSERT returns from check_matches, so the lines below never read an empty result; the rest
    // of that row's lookups are then skipped.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << e.name;
    EXPECT_EQ(got->kind, *e.kind) << c.what << ": " << e.name;
    EXPECT_EQ(got->rule, e.rule.empty() ? e.name : e.rule) << c.what << ": " << e.name;
    EXPECT_EQ(got->source, kSource) << c.what;
  }
}

}  // namespace

// Comments start with # or ! after any white space, including the Unicode spaces that also
// separate tokens. CRLF ends count as LF, a lone carriage return inside a line makes that line
// invalid, and the last line needs no line feed.
TEST(BlockList, LineForms) {
  // A hosts line (an accepted address, then names) adds one Exact rule per name, a bare name adds
  // a Suffix rule, and "*.name" adds a Wildcard rule on name. Names are normalised, so
  // "ADS.Example.com." duplicates "ads.example.com"; the same name in another kind is a separate
  // rule. Each bad token of a hosts line counts as invalid while its good names are kept. An
  // unlisted address, a second bare name or another list syntax makes the whole line invalid.
  // Skipped host names and comment lines count nowhere.
  const Case cases[] = {
      {"hosts line, two names and a comment",
       "0.0.0.0 ads.example.com tracker.example.com # ad servers\n",
       {2, 0, 0, 0},
       2,
       {{"ads.example.com", MatchKind::Exact},
        {"tracker.example.com", MatchKind::Exact},
        {"sub.ads.example.com", std::nullopt}}},
      {"skipped host name", "127.0.0.1 localhost\n", {0, 0, 0, 0}, 0, {{"localhost", std::nullopt}}},
      {"every skipped host name",
       "::1 localhost localhost.localdomain broadcasthost local\n",
       {0, 0, 0, 0},
       0,
       {}},
      {"skipped names are case-sensitive",
       "127.0.0.1 LOCALHOST\n",
       {1, 0, 0, 0},
       1,
       {{"localhost", MatchKind::Exact}}},
      {"other address", "1.2.3.4 ads.example.com\n", {0, 0, 1, 0}, 0, {{"ads.example.com", std::nullopt}}},
      {"other form of an accepted address", "0:0:0:0:0:0:0:0 ads.example.com\n", {0, 0, 1, 0}, 0, {}},
      {"address with nothing after it", "0.0.0.0\n", {0, 0, 0, 0}, 0, {}},
      {"every accepted address",
       "0.0.0.0 a.test\n127.0.0.1 b.test\n:: c.test\n::1 d.test\n0:0:0:0:0:0:0:1 e.test\n",
       {5, 0, 0, 0},
       5,
       {{"a.test", MatchKind::Exact}, {"e.test", MatchKind::Exact}}},
      {"hosts line with an invalid name",
       "0.0.0.0 good.test bad..test *.wild.test\n",
       {1, 0, 2, 0},
       1,
       {{"good.test", MatchKind::Exact}}},
      {"hosts names are normalised",
       "0.0.0.0 ADS.Example.com.\n",
       {1, 0, 0, 0},
       1,
       {{"ads.example.com", MatchKind::Exact}}},
      {"plain domain",
       "ads.example.com\n",
       {1, 0, 0, 0},
       1,
       {{"ads.example.com", MatchKind::Suffix},
        {"sub.ads.example.com", MatchKind::Suffix, "ads.example.com"},
        {"example.com", std::nullopt}}},
      {"trailing comment without space",
       "ads.example.com#note\n",
       {1, 0, 0, 0},
       1,
       {{"ads.example.com", MatchKind::Suffix}}},
      {"trailing comment with space",
       "ads.example.com # note\n",
       {1, 0, 0, 0},
       1,
       {{"ads.example.com", MatchKind::Suffix}}},
      {"wildcard",
       "*.ads.example.com\n",
       {1, 0, 0, 0},
       1,
       {{"ads.example.com", std::nullopt}, {"x.ads.example.com", MatchKind::Wildcard, "ads.example.com"}}},
      {"bare star-dot", "*.\n", {0, 0, 1, 0}, 0, {}},
      {"bare star", "*\n", {0, 0, 1, 0}, 0, {}},
      {"two names without an address",
       "ads.example.com tracker.example.com\n",
       {0, 0, 1, 0},
       0,
       {{"ads.example.com", std::nullopt}}},
      {"another list syntax", "||ads.example.com^\n", {0, 0, 1, 0}, 0, {}},
      {"comments and blank lines",
       "\n   \n\t\n# comment\n! comment\n   # indented\n\xC2\xA0! wide space\n",
       {0, 0, 0, 0},
       0,
       {}},
      {"same name twice", "ads.example.com\nADS.example.com.\n", {1, 1, 0, 0}, 1, {}},
      {"same name in two kinds",
       "ads.example.com\n*.ads.example.com\n0.0.0.0 ads.example.com\n",
       {3, 0, 0, 0},
       3,
       {{"ads.example.com", MatchKind::Exact},
        {"x.ads.example.com", MatchKind::Wildcard, "ads.example.com"}}},
      {"CRLF line ends",
       "a.test\r\nb.test\r\n0.0.0.0 c.test\r\n",
       {3, 0, 0, 0},
       3,
       {{"a.test", MatchKind::Suffix}, {"c.test", MatchKind::Exact}}},
      {"last line without a line feed", "a.test\nb.test", {2, 0, 0, 0}, 2, {{"b.test", MatchKind::Suffix}}},
      {"carriage return inside a line", "a\rb.test\n", {0, 0, 1, 0}, 0, {}},
      {"unicode white space around and between tokens",
       "\xE3\x80\x80"
       "0.0.0.0\xE2\x80\x83x.test\xC2\xA0\n",
       {1, 0, 0, 0},
       1,
       {{"x.test", MatchKind::Exact}}},
      {"non-ASCII name",
       "b\xC3\xBC"
       "cher.example\n",
       {0, 0, 1, 0},
       0,
       {}},
      {"empty text", "", {0, 0, 0, 0}, 0, {}},
  };
  for (const auto& c : cases) {
    // A fresh set per row keeps one row's rules and duplicates from reaching the next.
    RuleSet set;
    // With kBig as both limits, no line can be skipped for size, so the fourth counter is 0 in
    // every row.
    const LoadStats stats = set.load_str(c.text, kSource, kBig, kBig);
    EXPECT_EQ(stats, c.stats) << c.what << ": added " << stats.added << " duplicates " << stats.duplicates
                              << " invalid " << stats.skipped_invalid << " over " << stats.skipped_over_limit;
    EXPECT_EQ(set.len(), c.len) << c.what;
    check_matches(set, c);
  }
}

// The same list with LF and with CRLF line ends must give equal counters and equal answers for
// every kind of rule.
TEST(BlockList, CrlfAndLfTextsGiveTheSameRules) {
  const std::string lf = "a.test\n*.b.test\n0.0.0.0 c.test d.test\n# x\n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  RuleSet one, two;
  EXPECT_EQ(one.load_str(lf, kSource, kBig, kBig), two.load_str(crlf, kSource, kBig, kBig));
  // x.a.test matches through the suffix rule and x.b.test through the wildcard. b.test matches
  // nothing, and x.c.test matches nothing because c.test is exact.
  for (const char* name : {"a.test", "x.a.test", "b.test", "x.b.test", "c.test", "d.test", "x.c.test"})
    EXPECT_EQ(one.match_domain(name), two.match_domain(name)) << name;
}

// Installs a capturing sink as the global log sink before each test and clears it afterwards, so
// records from one test never show up in another.
class BlockListLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<tlog::CaptureSink>();
    tlog::set_sink(sink_);
  }
  void TearDown() override { tlog::set_sink(nullptr); }
  std::shared_ptr<tlog::CaptureSink> sink_;
};

// A text one byte over max_bytes is refused whole. Every line, the comment line included, counts
// as over the limit, no rule is added, and one warning names the source and the byte count (24
// here).
TEST_F(BlockListLimits, TextOverTheByteLimitIsRefusedWhole) {
  const std::string text = "a.test\n# comment\nb.test\n";  // three lines
  RuleSet set;
  // The rule inserted beforehand shows that refusing a list leaves earlier rules in place.
  ASSERT_EQ(set.insert_kind(MatchKind::Suffix, "keep.test", "config"), InsertOutcome::Inserted);
  const LoadStats stats = set.load_str(text, kSource, text.size() - 1, kBig);
  EXPECT_EQ(stats, (LoadStats{0, 0, 0, 3}));
  EXPECT_EQ(set.len(), 1u);
  EXPECT_EQ(set.match_domain("a.test"), std::nullopt);

  const auto records = sink_->records_for("tarndns_blocking");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, tlog::Level::Warn);
  EXPECT_EQ(records[0].message, "list exceeds max_bytes; refused");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].name, "source");
  EXPECT_EQ(records[0].fields[0].value, kSource);
  EXPECT_EQ(records[0].fields[1].name, "bytes");
  EXPECT_EQ(records[0].fields[1].value, std::to_string(text.size()));
}

// The refused-line count follows the loader's line splitting. A final line feed adds no line, so
// "a\nb" and "a\nb\n" both give 2; "\n\n" holds two empty lines; and CRLF ends count like LF.
TEST_F(BlockListLimits, RefusedTextCountsItsLinesAsTheLoaderDoes) {
  const struct {
    std::string text;
    std::uint64_t lines;
  } rows[] = {
      {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}, {"x", 1}, {"a\r\nb\r\n", 2},
  };
  for (const auto& row : rows) {
    RuleSet set;
    // A byte limit of 0 refuses any non-empty text, so every row takes the refusal path.
    EXPECT_EQ(set.load_str(row.text, kSource, 0, kBig).skipped_over_limit, row.lines) << row.text;
  }
}

// The byte limit is inclusive: a text of exactly max_bytes is read and logs nothing.
TEST_F(BlockListLimits, TextOfExactlyTheByteLimitIsRead) {
  const std::string text = "a.test\nb.test\n";
  RuleSet set;
  EXPECT_EQ(set.load_str(text, kSource, text.size(), kBig), (LoadStats{2, 0, 0, 0}));
  EXPECT_TRUE(sink_->records().empty());
}

// The two inserted rules already fill max_rules, so every later line that is not blank or a
// comment counts as over the limit (4 of the 6 here). That includes the unlisted address and the
// malformed line, so the limit is checked before a line is parsed.
TEST_F(BlockListLimits, FullSetSkipsEveryFurtherNonCommentLine) {
  RuleSet set;
  ASSERT_EQ(set.insert_kind(MatchKind::Suffix, "one.test", "config"), InsertOutcome::Inserted);
  ASSERT_EQ(set.insert_kind(MatchKind::Suffix, "two.test", "config"), InsertOutcome::Inserted);
  const std::string text = "a.test\n# comment\n\n1.2.3.4 bad.test\nnot valid line\n0.0.0.0 c.test\n";
  EXPECT_EQ(set.load_str(text, kSource, kBig, 2), (LoadStats{0, 0, 0, 4}));
  EXPECT_EQ(set.len(), 2u);
}

TEST_F(BlockListLimits, RuleLimitIsCheckedOncePerLine) {
  // One rule below the limit: the hosts line is read whole, the next line is not.
  RuleSet set;
  ASSERT_EQ(set.insert_kind(MatchKind::Suffix, "one.test", "config"), InsertOutcome::Inserted);
  const std::string text = "0.0.0.0 a.test b.test c.test\nd.test\ne.test\n";
  // Trace: 1 rule is under the limit of 2, so the hosts line is read whole and adds 3 (size 4).
  // Both d.test and e.test then see 4 ≥ 2 and are counted as over the limit.
  EXPECT_EQ(set.load_str(text, kSource, kBig, 2), (LoadStats{3, 0, 0, 2}));
  EXPECT_EQ(set.len(), 4u);
  EXPECT_TRUE(set.match_domain("c.test").has_value());
  EXPECT_FALSE(set.match_domain("d.test").has_value());
}

TEST_F(BlockListLimits, TheLimitCountsRulesFromEarlierLoads) {
  RuleSet set;
  EXPECT_EQ(set.load_str("a.test\nb.test\n", "first", kBig, 3), (LoadStats{2, 0, 0, 0}));
  // The second load starts at 2 rules, so c.test brings the set to the limit of 3 and d.test and
  // e.test are skipped.
  EXPECT_EQ(set.load_str("c.test\nd.test\ne.test\n", "second", kBig, 3), (LoadStats{1, 0, 0, 2}));
  EXPECT_EQ(set.match_domain("a.test")->source, "first");
  EXPECT_EQ(set.match_domain("c.test")->source, "second");
  // Duplicates do not count towards the limit.
  RuleSet dup;
  // Trace: a.test makes the size 1, and its two repeats leave it at 1 and count as duplicates, so
  // b.test still fits under 2.
  EXPECT_EQ(dup.load_str("a.test\na.test\na.test\nb.test\n", kSource, kBig, 2), (LoadStats{2, 2, 0, 0}));
}

// Both limits at the uint64 maximum still read every line of all three kinds.
TEST_F(BlockListLimits, LargestLimitsReadEverything) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  RuleSet set;
  EXPECT_EQ(set.load_str("a.test\n*.b.test\n0.0.0.0 c.test\n", kSource, kMax, kMax), (LoadStats{3, 0, 0, 0}));
  EXPECT_EQ(set.len(), 3u);
}
