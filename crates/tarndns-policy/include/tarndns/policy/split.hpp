#pragma once
// Split routing: domain suffixes that send their names to a named upstream
// group instead of the default one. The deepest covering suffix wins.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "tarndns/core/config.hpp"
#include "tarndns/core/error.hpp"

namespace tarndns::policy {

class SplitTable {
 public:
  SplitTable();  // no rules
  ~SplitTable();
  SplitTable(SplitTable&&) noexcept;
  SplitTable& operator=(SplitTable&&) noexcept;

  // Compiles the rules in order; every bad suffix and every duplicate (two
  // suffixes with the same normal form) is reported in one ConfigInvalid.
  static std::expected<SplitTable, core::TarnDnsError> from_config(std::span<const core::SplitRule> rules);

  // The rule of the longest suffix covering `name` (in normal form), its
  // suffix normalised; nullptr when no rule covers it.
  const core::SplitRule* route(std::string_view name) const noexcept;

  std::size_t len() const noexcept { return len_; }

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  std::size_t len_ = 0;
};

}  // namespace tarndns::policy
