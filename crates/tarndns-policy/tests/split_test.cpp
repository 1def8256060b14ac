/*
 * Tests that `SplitTable::from_config` either compiles a list of `SplitRule`s into a table or
 * fails with every problem, in input order. They also test that `route` returns the rule whose
 * suffix covers a name at the deepest label boundary, or nullptr. Suffixes are normalised
 * (lowercase, no trailing dot) before they are stored and checked for duplicates. Table-driven
 * cases stream the tested name into each failure message.
 */
#include "tarndns/policy/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarndns::policy {
namespace {

// `internal` defaults to true, so only rules built with an explicit false are external.
core::SplitRule rule(std::string suffix, std::string group, bool internal = true) {
  return core::SplitRule{std::move(suffix), std::move(group), internal};
}

TEST(SplitTableRoute, DeepestCoveringRuleWins) {
  const std::vector<core::SplitRule> rules = {rule("corp.example", "A", false),
                                              rule("dev.corp.example", "B")};
  auto table = SplitTable::from_config(rules);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), 2u);

  struct Case {
    const char* name;
    const char* group;  // nullptr: no route
  };
  // Matching goes by whole labels from the right. "xdev.corp.example" falls to A because "xdev" is
  // not the label "dev". "corp.example.com" and "notcorp.example" end in no rule's labels, and
  // "example" is shorter than every suffix.
  const std::vector<Case> cases = {
      {"x.dev.corp.example", "B"}, {"a.b.dev.corp.example", "B"}, {"dev.corp.example", "B"},
      {"corp.example", "A"},       {"x.corp.example", "A"},       {"xdev.corp.example", "A"},
      {"example", nullptr},        {"notcorp.example", nullptr},  {"other.test", nullptr},
      {"corp", nullptr},           {"corp.example.com", nullptr},
  };
  for (const auto& c : cases) {
    const core::SplitRule* found = table->route(c.name);
    if (!c.group) {
      EXPECT_EQ(found, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->group, c.group) << c.name;
  }
  // The flag travels with the matched rule: A was built with false, while B took the default true.
  EXPECT_FALSE(table->route("x.corp.example")->internal);
  EXPECT_TRUE(table->route("x.dev.corp.example")->internal);
}

TEST(SplitTableRoute, StoredRuleCarriesTheNormalisedSuffix) {
  const std::vector<core::SplitRule> rules = {rule("Corp.Example.", "corp")};
  auto table = SplitTable::from_config(rules);
  ASSERT_TRUE(table.has_value());
  const core::SplitRule* found = table->route("x.corp.example");
  ASSERT_NE(found, nullptr);
  // Only the suffix is rewritten; the group and the default internal flag come back as given.
  EXPECT_EQ(found->suffix, "corp.example");
  EXPECT_EQ(found->group, "corp");
  EXPECT_TRUE(found->internal);
}

TEST(SplitTableRoute, EmptyTableRoutesNothing) {
  auto table = SplitTable::from_config({});
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), 0u);
  for (const char* name : {"example", "a.b.c", "localhost"}) EXPECT_EQ(table->route(name), nullptr);
  // A default-constructed table routes nothing, just like one compiled from no rules.
  EXPECT_EQ(SplitTable().route("example"), nullptr);
}

TEST(SplitTableCompile, ProblemsAreCollectedInOrder) {
  struct Case {
    const char* what;
    std::vector<core::SplitRule> rules;
    std::vector<std::string> problems;
  };
  // In the third case compilation keeps going past each bad rule. "A.example" duplicates
  // "a.example" once lowercased and is reported by its normalised suffix. Invalid suffixes ('' and
  // 'a..example') are quoted as configured, and the valid "b.example" adds no problem.
  const std::vector<Case> cases = {
      {"duplicate after normalisation",
       {rule("Corp.Example.", "a"), rule("corp.example", "b")},
       {"duplicate split rule for suffix 'corp.example'"}},
      {"bad suffixes shown as configured",
       {rule("bad name.example", "a"), rule("*.corp.example", "b")},
       {"invalid split suffix 'bad name.example'", "invalid split suffix '*.corp.example'"}},
      {"every rule examined",
       {rule("a.example", "a"), rule("", "b"), rule("A.example", "c"), rule("b.example", "d"),
        rule("a..example", "e")},
       {"invalid split suffix ''", "duplicate split rule for suffix 'a.example'",
        "invalid split suffix 'a..example'"}},
  };
  for (const auto& c : cases) {
    auto table = SplitTable::from_config(c.rules);
    ASSERT_FALSE(table.has_value()) << c.what;
    EXPECT_EQ(table.error().kind(), core::ErrorKind::ConfigInvalid) << c.what;
    // The whole vector is compared, so both the count and the order of problems matter.
    EXPECT_EQ(table.error().details(), c.problems) << c.what;
  }
}

TEST(SplitTableCompile, ParentAndChildAreDistinctRules) {
  // Rules on one path are not duplicates; the first stored stays for its node.
  const std::vector<core::SplitRule> rules = {rule("dev.corp.example", "B"), rule("corp.example", "A")};
  auto table = SplitTable::from_config(rules);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->len(), 2u);
  // Each name equals a rule's suffix, so the deepest match wins whichever rule was listed first.
  EXPECT_EQ(table->route("dev.corp.example")->group, "B");
  EXPECT_EQ(table->route("corp.example")->group, "A");
}

}  // namespace
}  // namespace tarndns::policy
