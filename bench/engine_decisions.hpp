#pragma once
// engine_decisions_per_sec: policy-engine decisions before forwarding per
// second, on one thread, for names that miss every structure (the common
// case of a forwarded query): the given block set, a small allow set, four
// local zones and sixteen split rules are loaded, and every name asked
// shares its top-level label with the block list but is covered by nothing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/config.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/policy/engine.hpp"

namespace tarndns::bench {

// An engine around a copy of `block`, with the other parts small but not
// empty so that each lookup really walks its structure.
inline std::shared_ptr<const policy::PolicyEngine> engine_for_decisions(const blocking::RuleSet& block) {
  blocking::RuleSet allow;
  for (int i = 0; i < 100; ++i)
    allow.insert_kind(blocking::MatchKind::Suffix, "ok" + std::to_string(i) + ".example.com", "bench");

  std::vector<core::LocalZoneConfig> zones;
  for (int z = 0; z < 4; ++z) {
    core::LocalZoneConfig zone;
    zone.name = "zone" + std::to_string(z) + ".lan";
    for (int r = 0; r < 16; ++r)
      zone.record.push_back(core::LocalRecordConfig{"h" + std::to_string(r), "A", "192.168.0.1", 300});
    zones.push_back(std::move(zone));
  }
  std::vector<core::SplitRule> split;
  for (int i = 0; i < 16; ++i)
    split.push_back(core::SplitRule{"corp" + std::to_string(i) + ".internal", "corp", true});

  auto local_zones = policy::LocalZones::from_config(zones);
  auto split_table = policy::SplitTable::from_config(split);
  auto rebinding = policy::RebindingPolicy::make(core::RebindingMode::BlockObvious, {});
  if (!local_zones || !split_table || !rebinding) return nullptr;
  return std::make_shared<const policy::PolicyEngine>(policy::PolicyEngine::Parts{
      .split_table = std::move(*split_table),
      .rebinding = std::move(*rebinding),
      .block = block,
      .allow = std::move(allow),
      .local_zones = std::move(*local_zones),
      .cname_cloaking = true,
      .block_response = core::BlockResponse::Nxdomain,
  });
}

// Decisions per second; none when a name unexpectedly hit something.
inline std::optional<double> engine_decisions_per_sec(const blocking::RuleSet& block) {
  const auto engine = engine_for_decisions(block);
  if (!engine) return std::nullopt;

  static const char* const kTlds[] = {"com", "com", "net", "org", "io", "de", "xyz"};
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 8192; ++i)
    names.push_back("www.qz" + std::to_string(i * 7919) + "-miss." + kTlds[i % std::size(kTlds)]);

  const dns::RType type(dns::RType::A);
  std::size_t default_routes = 0;
  auto run = [&](std::size_t rounds) {
    for (std::size_t r = 0; r < rounds; ++r)
      for (const auto& name : names) {
        bool allow_override = false;
        const auto decision = engine->pre_resolve_counted(name, type, allow_override);
        const auto* forward = decision.get<policy::PreResolveDecision::Forward>();
        default_routes += forward && !forward->from_split && !allow_override;
      }
  };
  run(8);  // warm up, and check that every name really misses
  if (default_routes != 8 * names.size()) return std::nullopt;

  const std::size_t rounds = 256;
  const auto start = std::chrono::steady_clock::now();
  run(rounds);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(rounds * names.size()) / took.count();
}

}  // namespace tarndns::bench
