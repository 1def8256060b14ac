// The policy engine built from the configuration: block lists and domains,
// the allow set, local zones, split routes and the rebinding policy, in
// that order, with the summary of what was built.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarndns/policy/engine.hpp"

namespace tarndns::policy {
namespace {

using core::ErrorKind;
using core::TarnDnsError;
using json = nlohmann::json;

// Wraps a single detail in a ConfigInvalid error. Domain lists and the rebinding allow list stop
// at the first bad entry, while zones and split rules gather every problem before failing.
std::unexpected<TarnDnsError> invalid(std::string detail) {
  return std::unexpected(TarnDnsError(ErrorKind::ConfigInvalid, std::vector<std::string>{std::move(detail)}));
}

// "*.name" is a wildcard rule on name; anything else a suffix rule.
std::expected<void, TarnDnsError> insert_domains(blocking::RuleSet& set,
                                                 const std::vector<std::string>& entries,
                                                 std::string_view source, std::string_view what) {
  for (const auto& entry : entries) {
    // "*.example.com" becomes a wildcard rule on "example.com"; "example.com" becomes a suffix
    // rule.
    const bool wildcard = entry.size() >= 2 && entry.starts_with("*.");
    const auto outcome =
        wildcard ? set.insert_kind(blocking::MatchKind::Wildcard, std::string_view(entry).substr(2), source)
                 : set.insert_kind(blocking::MatchKind::Suffix, entry, source);
    // Only Invalid aborts the build; every other outcome is accepted quietly.
    if (outcome == blocking::InsertOutcome::Invalid)
      return invalid(fmt::format("invalid {} domain '{}'", what, entry));
  }
  return {};
}

}  // namespace

// The steps run in order, and the first failure returns at once, so nothing after it is built.
// Block list files are read through the supplied reader, one at a time.
std::expected<PolicyBuild, TarnDnsError> PolicyEngine::from_config(const core::Config& config,
                                                                   const BlockListReader& read_block_list) {
  // Each file is read, loaded and let go before the next one is read.
  blocking::RuleSet block;
  json files = json::array();
  for (const auto& path : config.policy.block_files) {
    // A reader error is passed on as it is, not wrapped in ConfigInvalid.
    auto file = read_block_list(path);
    if (!file) return std::unexpected(std::move(file.error()));
    // Size and rule-count limits skip rules rather than fail the build. The counts of added,
    // duplicate and skipped rules are recorded per file for the summary.
    const blocking::LoadStats stats =
        block.load_str(file->text, file->label, config.limits.max_list_bytes, config.limits.max_rules);
    files.push_back({{"added", stats.added},
                     {"duplicates", stats.duplicates},
                     {"file", file->label},
                     {"skipped_invalid", stats.skipped_invalid},
                     {"skipped_over_limit", stats.skipped_over_limit}});
  }
  // Configured block domains join the same set after every file, tagged with their own source
  // label.
  if (auto ok = insert_domains(block, config.policy.block_domains, "config:block_domains", "block"); !ok) {
    return std::unexpected(ok.error());
  }
  blocking::RuleSet allow;
  if (auto ok = insert_domains(allow, config.policy.allow_domains, "config:allow_domains", "allow"); !ok) {
    return std::unexpected(ok.error());
  }

  auto zones = LocalZones::from_config(config.local_zone);
  if (!zones) return std::unexpected(zones.error());
  auto split = SplitTable::from_config(config.routing.split);
  if (!split) return std::unexpected(split.error());
  auto rebinding = RebindingPolicy::make(config.policy.rebinding, config.policy.rebinding_allow_suffixes);
  // make reports no detail, so which allow entry failed is not known here.
  if (!rebinding) return invalid("invalid rebinding_allow_suffixes");

  // Counts are read from block, allow, zones and split before the moves below empty them.
  json summary = {
      {"allow_rules", allow.len()},
      {"block_response", core::display_name(config.policy.block_response)},
      {"block_rules", block.len()},
      {"cname_cloaking", config.policy.cname_cloaking},
      {"files", std::move(files)},
      {"local_records", zones->record_count()},
      {"local_zones", zones->zone_count()},
      {"rebinding_mode", core::display_name(config.policy.rebinding)},
      {"split_rules", split->len()},
  };

  // The parts are moved into one shared, const engine, so every query sees a fixed policy.
  auto engine = std::make_shared<const PolicyEngine>(
      Parts{std::move(*split), std::move(*rebinding), std::move(block), std::move(allow), std::move(*zones),
            config.policy.cname_cloaking, config.policy.block_response});
  return PolicyBuild{std::move(engine), std::move(summary)};
}

}  // namespace tarndns::policy
