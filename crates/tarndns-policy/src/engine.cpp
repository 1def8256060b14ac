// The policy engine's two decisions per query.

#include "tarndns/policy/engine.hpp"

#include "tarndns/core/name.hpp"

namespace tarndns::policy {
namespace {

// The target a record points the client to, or nullopt for records that
// point nowhere. An HTTPS or SVCB target of "." means the owner itself.
struct Target {
  // present means the record type carries a target at all; readable means its name could be
  // decoded. A present but unreadable target still reaches the cloaking check, through the
  // record's raw rdata text.
  bool present = false;
  bool readable = false;
  dns::Name name;
};

// A CNAME always yields a target. HTTPS and SVCB yield one unless it is the root, which names the
// owner. Every other type yields an empty Target, which the cloaking check skips.
Target target_of(const dns::Record& record) {
  const auto type = record.type();
  if (type == dns::RType::CNAME) {
    auto name = dns::cname_target(record);
    return name ? Target{true, true, std::move(*name)} : Target{true, false, {}};
  }
  if (type == dns::RType::HTTPS || type == dns::RType::SVCB) {
    auto name = dns::svcb_target(record);
    if (!name) return Target{true, false, {}};
    // The owner is the name already being answered, so there is nothing further to check.
    if (name->is_root()) return Target{};
    return Target{true, true, std::move(*name)};
  }
  return Target{};
}

}  // namespace

// The order sets precedence: local zone data beats blocking, and blocking beats split routing. A
// name that is both in a local zone and on the block list gets its local records. allow_override
// is only ever set to true here, never cleared.
PreResolveDecision PolicyEngine::pre_resolve_counted(std::string_view name, dns::RType type,
                                                     bool& allow_override) const {
  LocalAnswer local = parts_.local_zones.lookup(name, type);
  if (auto* records = std::get_if<LocalAnswer::Records>(&local.value))
    return PreResolveDecision::LocalRecords{std::move(records->records)};
  // NotLocal falls through to the block check.
  if (local.is<LocalAnswer::NxDomain>()) return PreResolveDecision::LocalNxDomain{};

  if (auto blocked = parts_.block.match_domain(name)) {
    // An allow entry covering the name cancels the block, but the query still goes on to routing,
    // with the override flagged for the caller.
    if (!parts_.allow.covers(name))
      return PreResolveDecision::Blocked{std::move(*blocked), parts_.block_response};
    allow_override = true;
  }

  // A covering split rule forwards to its group; otherwise the default Forward goes to the default
  // group.
  if (const core::SplitRule* rule = parts_.split_table.route(name))
    return PreResolveDecision::Forward{rule->group, rule->internal, true};
  return PreResolveDecision::Forward{};
}

// The first problem in answer order is returned. HTTPS and SVCB targets are checked the same way
// as CNAME targets.
std::optional<AnswerFinding> PolicyEngine::cloaking_finding(std::span<const dns::Record> answer) const {
  for (const dns::Record& record : answer) {
    Target target = target_of(record);
    if (!target.present) continue;
    // A target whose data cannot be read is as unusable as one that fails
    // the normaliser: it must not slip past the check.
    std::string text = target.readable ? target.name.to_text() : record.rdata_text();
    auto normal = core::normalize_domain(text);
    // A target that does not normalise is itself a finding, so an odd target cannot dodge the
    // block list.
    if (!normal) return AnswerFinding::CnameTargetInvalid{std::move(text)};
    if (auto blocked = parts_.block.match_domain(*normal)) {
      if (!parts_.allow.covers(*normal))
        return AnswerFinding::CnameCloaked{std::move(*normal), std::move(*blocked)};
    }
  }
  return std::nullopt;
}

PostResolveDecision PolicyEngine::post_resolve(std::string_view name, std::span<const dns::Record> answer,
                                               bool skip_rebinding) const {
  // Cloaking runs first, only when enabled and the answer is not empty, so a cloaking block wins
  // over any rebinding verdict.
  if (parts_.cname_cloaking && !answer.empty()) {
    if (auto finding = cloaking_finding(answer))
      return PostResolveDecision::Blocked{std::move(*finding), parts_.block_response};
  }
  if (!skip_rebinding) {
    // An allow-listed name skips the address check entirely and passes.
    if (parts_.rebinding.allow().covers(name)) return PostResolveDecision::Pass{};
    RebindingVerdict verdict = parts_.rebinding.check(answer);
    // BlockAddress blocks with the configured response, WarnAddress passes with the finding
    // attached, and Clean falls through to Pass.
    if (const auto* block = verdict.get<RebindingVerdict::BlockAddress>())
      return PostResolveDecision::Blocked{AnswerFinding::RebindAddress{block->addr, block->address_class},
                                          parts_.block_response};
    if (const auto* warn = verdict.get<RebindingVerdict::WarnAddress>())
      return PostResolveDecision::PassWithWarning{
          AnswerFinding::RebindAddress{warn->addr, warn->address_class}};
  }
  return PostResolveDecision::Pass{};
}

}  // namespace tarndns::policy
