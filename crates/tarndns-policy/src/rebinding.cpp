// The rebinding policy: its allow-list and the check of an answer's
// addresses under the configured mode.

#include <utility>

#include "tarndns/policy/rebinding.hpp"

namespace tarndns::policy {
namespace {

// The source label under which allow entries go into the rule set.
constexpr std::string_view kAllowSource = "rebinding_allow";

// Visits the addresses of one record in order until `visit` returns false;
// A and AAAA records are read without allocating.
template <class Visit>
bool for_each_address(const dns::Record& record, Visit&& visit) {
  // An A or AAAA record gives one address, or none when it cannot be read. HTTPS and SVCB give
  // their hint addresses, and other types give none. The result is false only when visit asked to
  // stop.
  const auto type = record.type();
  if (type == dns::RType::A || type == dns::RType::AAAA) {
    if (auto addr = dns::address_of(record)) return visit(*addr);
    return true;
  }
  if (type == dns::RType::HTTPS || type == dns::RType::SVCB) {
    for (const auto& addr : dns::svcb_hint_addresses(record))
      if (!visit(addr)) return false;
  }
  return true;
}

// Loopback, metadata and unspecified count under every mode but Off. Private and link-local count
// only under BlockAll and Warn. Public and multicast never count.
bool counts(core::RebindingMode mode, AddressClass address_class) noexcept {
  switch (address_class) {
    case AddressClass::Loopback:
    case AddressClass::Metadata:
    case AddressClass::Unspecified: return mode != core::RebindingMode::Off;
    case AddressClass::Private:
    case AddressClass::LinkLocal:
      return mode == core::RebindingMode::BlockAll || mode == core::RebindingMode::Warn;
    case AddressClass::Public:
    case AddressClass::Multicast: return false;
  }
  return false;
}

}  // namespace

// Collects every address of the record, in order.
std::vector<dns::IpAddress> record_addresses(const dns::Record& record) {
  std::vector<dns::IpAddress> out;
  for_each_address(record, [&](const dns::IpAddress& addr) {
    out.push_back(addr);
    return true;
  });
  return out;
}

RebindingPolicy::RebindingPolicy(core::RebindingMode mode) : mode_(mode) {}

RebindingPolicy::RebindingPolicy(core::RebindingMode mode, blocking::RuleSet allow)
    : allow_(std::move(allow)), mode_(mode) {}

std::optional<RebindingPolicy> RebindingPolicy::make(core::RebindingMode mode,
                                                     std::span<const std::string> allow_entries) {
  blocking::RuleSet allow;
  for (const std::string& entry : allow_entries) {
    // The same wildcard syntax as the domain lists: "*.x" is a wildcard on "x".
    const bool wildcard = entry.size() > 1 && entry.starts_with("*.");
    const auto outcome = wildcard ? allow.insert_kind(blocking::MatchKind::Wildcard,
                                                      std::string_view(entry).substr(2), kAllowSource)
                                  : allow.insert_kind(blocking::MatchKind::Suffix, entry, kAllowSource);
    // The first invalid entry rejects the whole policy.
    if (outcome == blocking::InsertOutcome::Invalid) return std::nullopt;
  }
  return RebindingPolicy(mode, std::move(allow));
}

// The scan stops at the first counting address in answer order, and the verdict names only that
// address. Under Warn it warns; under any other mode except Off it blocks.
RebindingVerdict RebindingPolicy::check(std::span<const dns::Record> answer) const {
  if (mode_ == core::RebindingMode::Off) return RebindingVerdict::Clean{};
  std::optional<dns::IpAddress> found;
  // found_class is meaningful only once found is set.
  AddressClass found_class = AddressClass::Public;
  for (const dns::Record& record : answer) {
    const bool more = for_each_address(record, [&](const dns::IpAddress& addr) {
      const AddressClass address_class = classify_ip(addr);
      if (!counts(mode_, address_class)) return true;
      found = addr;
      found_class = address_class;
      return false;
    });
    if (!more) break;
  }
  if (!found) return RebindingVerdict::Clean{};
  if (mode_ == core::RebindingMode::Warn) return RebindingVerdict::WarnAddress{*found, found_class};
  return RebindingVerdict::BlockAddress{*found, found_class};
}

}  // namespace tarndns::policy
