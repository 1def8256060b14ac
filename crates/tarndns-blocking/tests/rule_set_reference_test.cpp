// Checks the rule set against a plain label tree built the obvious way,
// on random rules and lookups over a small alphabet (so names overlap a lot).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/name.hpp"

using tarndns::blocking::InsertOutcome;
using tarndns::blocking::MatchKind;
using tarndns::blocking::RuleMatch;
using tarndns::blocking::RuleSet;

namespace {

// The reference: an exact map plus a tree walked from the rightmost label.
class TreeRules {
 public:
  // The name is normalised first, and a failure returns Invalid. Exact names go in a map; suffix
  // and wildcard rules go in a tree keyed one label at a time from the right. Inserting the same
  // name and kind again reports Duplicate and keeps the first source.
  InsertOutcome insert(MatchKind kind, const std::string& raw, const std::string& source) {
    auto normal = tarndns::core::normalize_domain(raw);
    if (!normal) return InsertOutcome::Invalid;
    const std::string& name = *normal;
    if (kind == MatchKind::Exact) {
      if (exact_.count(name)) return InsertOutcome::Duplicate;
      exact_[name] = source;
      return InsertOutcome::Inserted;
    }
    Node* node = &root_;
    for (const auto& label : labels_right_to_left(name)) {
      // operator[] adds an empty entry for a new label, which then gets a node, so a deep rule
      // creates nodes for parents that are not rules.
      auto& child = node->children[label];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
    auto& slot = kind == MatchKind::Suffix ? node->suffix : node->wildcard;
    if (slot) return InsertOutcome::Duplicate;
    slot = Meta{name, source};
    return InsertOutcome::Inserted;
  }

  // The name is used as given, without normalising. An exact rule on the whole name wins outright.
  // Otherwise each deeper rule on the path replaces the best so far, and at one node the wildcard
  // replaces the suffix. A wildcard counts only while labels remain below it (d < size): with both
  // on example.com, a.example.com yields the wildcard and example.com the suffix.
  std::optional<RuleMatch> match(const std::string& name) const {
    if (auto it = exact_.find(name); it != exact_.end()) return RuleMatch{name, it->second, MatchKind::Exact};
    const auto labels = labels_right_to_left(name);
    std::optional<RuleMatch> best;
    const Node* node = &root_;
    for (std::size_t d = 1; d <= labels.size(); ++d) {
      auto it = node->children.find(labels[d - 1]);
      if (it == node->children.end()) break;
      node = it->second.get();
      if (node->suffix) best = RuleMatch{node->suffix->rule, node->suffix->source, MatchKind::Suffix};
      if (d < labels.size() && node->wildcard)
        best = RuleMatch{node->wildcard->rule, node->wildcard->source, MatchKind::Wildcard};
    }
    return best;
  }

 private:
  struct Meta {
    std::string rule, source;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>> children;
    std::optional<Meta> suffix, wildcard;
  };

  // Keeps empty labels: "a.b.com" gives com, b, a; ".x" gives x then an empty label; "" gives one
  // empty label.
  static std::vector<std::string> labels_right_to_left(const std::string& name) {
    std::vector<std::string> out;
    std::size_t end = name.size();
    for (;;) {
      const std::size_t dot = end == 0 ? std::string::npos : name.rfind('.', end - 1);
      const std::size_t start = dot == std::string::npos ? 0 : dot + 1;
      out.push_back(name.substr(start, end - start));
      if (dot == std::string::npos) break;
      end = dot;
    }
    return out;
  }

  std::map<std::string, std::string> exact_;
  Node root_;
};

// Draws 1 to 4 labels from a short list so names collide often. With raw set, five of the eight
// branches distort the name: an upper-case first letter, a trailing, leading or middle dot, or a
// "*." prefix.
std::string random_name(std::mt19937& rng, bool raw) {
  static const char* const kLabels[] = {
      "a", "b", "ab", "com", "net", "x-y", "_t", "0", "long-label-name-here"};
  std::string out;
  const int labels = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < labels; ++i) {
    if (i) out += '.';
    out += kLabels[rng() % std::size(kLabels)];
  }
  if (raw) {
    switch (rng() % 8) {
      case 0: out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0]))); break;
      case 1: out += '.'; break;
      case 2: out = "." + out; break;
      case 3: out.insert(out.size() / 2, "."); break;
      case 4: out = "*." + out; break;
      default: break;
    }
  }
  return out;
}

}  // namespace

// For each of 20 seeds, every insert must give the same outcome in both structures, and the size
// must equal the number of Inserted results. Then 2000 lookups, half of them distorted, must agree
// on the match and on covers().
TEST(RuleSetReference, AgreesWithALabelTree) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    RuleSet set;
    TreeRules tree;
    std::uint64_t len = 0;
    for (int i = 0; i < 300; ++i) {
      const auto kind = static_cast<MatchKind>(rng() % 3);
      const std::string name = random_name(rng, true);
      const std::string source = "s" + std::to_string(rng() % 4);
      const auto want = tree.insert(kind, name, source);
      ASSERT_EQ(set.insert_kind(kind, name, source), want) << "seed " << seed << " insert " << name;
      if (want == InsertOutcome::Inserted) ++len;
    }
    ASSERT_EQ(set.len(), len);
    for (int i = 0; i < 2000; ++i) {
      const std::string name = random_name(rng, i % 2 == 0);
      const auto want = tree.match(name);
      ASSERT_EQ(set.match_domain(name), want) << "seed " << seed << " lookup " << name;
      ASSERT_EQ(set.covers(name), want.has_value()) << "seed " << seed << " lookup " << name;
    }
  }
}
