// The split-routing table: a label tree read from the rightmost label on,
// with at most one rule per node.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "labels.hpp"
#include "string_key.hpp"
#include "tarndns/core/name.hpp"
#include "tarndns/policy/split.hpp"

namespace tarndns::policy {

// rule is set where a configured suffix ends. children are keyed by the next label to the left.
struct SplitTable::Node {
  std::optional<core::SplitRule> rule;
  detail::StringMap<std::unique_ptr<Node>> children;
};

SplitTable::SplitTable() : root_(std::make_unique<Node>()) {}
SplitTable::~SplitTable() = default;
SplitTable::SplitTable(SplitTable&&) noexcept = default;
SplitTable& SplitTable::operator=(SplitTable&&) noexcept = default;

std::expected<SplitTable, core::TarnDnsError> SplitTable::from_config(
    std::span<const core::SplitRule> rules) {
  // The table starts with an empty root node.
  SplitTable table;
  std::vector<std::string> problems;
  for (const core::SplitRule& rule : rules) {
    auto suffix = core::normalize_domain(rule.suffix);
    if (!suffix) {
      problems.push_back(fmt::format("invalid split suffix '{}'", rule.suffix));
      continue;
    }
    Node* node = table.root_.get();
    // Missing nodes are created on the way down: "corp.example" goes root → "example" → "corp".
    detail::for_each_label_from_right(*suffix, [&](std::string_view label) {
      auto it = node->children.find(label);
      if (it == node->children.end())
        it = node->children.emplace(std::string(label), std::make_unique<Node>()).first;
      node = it->second.get();
      return true;
    });
    // Duplicates are found by normal form, so "Corp.Example" and "corp.example" collide.
    if (node->rule) {
      problems.push_back(fmt::format("duplicate split rule for suffix '{}'", *suffix));
      continue;
    }
    // A copy keeps the other fields of the rule, with the suffix replaced by its normal form.
    core::SplitRule stored = rule;
    stored.suffix = std::move(*suffix);
    node->rule = std::move(stored);
    ++table.len_;
  }
  if (!problems.empty())
    return std::unexpected(core::TarnDnsError(core::ErrorKind::ConfigInvalid, std::move(problems)));
  return table;
}

// The walk descends while labels match and remembers the deepest rule seen. With rules "example"
// and "corp.example", "a.corp.example" gets the corp.example rule, "b.example" gets the example
// rule, and "other" gets nullptr.
const core::SplitRule* SplitTable::route(std::string_view name) const noexcept {
  const core::SplitRule* current = nullptr;
  const Node* node = root_.get();
  // The root is null after a move; an empty table returns at once.
  if (!node || node->children.empty()) return nullptr;
  detail::for_each_label_from_right(name, [&](std::string_view label) {
    auto it = node->children.find(label);
    // The walk stops at the first label with no node, since no deeper suffix can match.
    if (it == node->children.end()) return false;
    node = it->second.get();
    if (node->rule) current = &*node->rule;
    return true;
  });
  return current;
}

}  // namespace tarndns::policy
