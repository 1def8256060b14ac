// Compiling the configured local zones and answering names from them.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "localzone/parse_name.hpp"
#include "localzone/record_value.hpp"
#include "string_key.hpp"
#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/fatal.hpp"
#include "tarndns/core/name.hpp"
#include "tarndns/policy/localzone.hpp"

namespace tarndns::policy {
namespace {

// The source label under which zone suffixes go into the rule sets.
constexpr std::string_view kZoneSource = "local_zone";

// The records of one type for one owner.
struct TypedRecords {
  dns::RType type;
  std::vector<dns::Record> records;  // configuration order
};

// Every record of one owner name, grouped by type; never empty.
struct OwnerRecords {
  // Types appear in first-seen order, and the search is linear.
  std::vector<TypedRecords> by_type;

  // nullptr when the owner has no record of that type.
  const std::vector<dns::Record>* find(dns::RType type) const noexcept {
    for (const auto& entry : by_type)
      if (entry.type == type) return &entry.records;
    return nullptr;
  }
};

// A normalised owner always makes a DNS name; anything else is a bug here.
dns::Name owner_name(const std::string& owner) {
  // Appends "." to make the name absolute. core::fatal ends the program on failure.
  auto name = dns::Name::from_text(owner + ".");
  if (!name) core::fatal(fmt::format("local zone owner does not convert to a DNS name: {}", owner));
  return std::move(*name);
}

}  // namespace

// owners is keyed by normalised owner text, so lookup matches only a name given in the same normal
// form.
struct LocalZones::Impl {
  detail::StringMap<OwnerRecords> owners;
  blocking::RuleSet authoritative;
  // Kept for completeness; answers come from the records and the
  // authoritative set alone.
  blocking::RuleSet non_authoritative;
  std::size_t zone_count = 0;
  std::size_t record_count = 0;

  // operator[] creates the entry for a new owner, and a new type is appended after the existing
  // ones.
  void add(const std::string& owner, dns::Record record) {
    auto& entry = owners[owner];
    auto it = std::find_if(entry.by_type.begin(), entry.by_type.end(),
                           [&](const TypedRecords& t) { return t.type == record.type(); });
    if (it == entry.by_type.end()) {
      entry.by_type.push_back(TypedRecords{record.type(), {}});
      it = std::prev(entry.by_type.end());
    }
    it->records.push_back(std::move(record));
    ++record_count;
  }
};

// Both failure paths give the same message, so the caller cannot tell which step refused.
std::expected<dns::Name, std::string> parse_name(std::string_view text) {
  auto normal = core::normalize_domain(text);
  if (!normal) return std::unexpected(fmt::format("invalid name '{}'", text));
  auto name = dns::Name::from_text(*normal + ".");
  if (!name) return std::unexpected(fmt::format("invalid name '{}'", text));
  return std::move(*name);
}

// A moved-from LocalZones has a null impl_, which lookup and the counters handle.
LocalZones::LocalZones() : impl_(std::make_unique<Impl>()) {}
LocalZones::~LocalZones() = default;
LocalZones::LocalZones(LocalZones&&) noexcept = default;
LocalZones& LocalZones::operator=(LocalZones&&) noexcept = default;

std::expected<LocalZones, core::TarnDnsError> LocalZones::from_config(
    std::span<const core::LocalZoneConfig> zones) {
  // Every bad zone, record name or value is collected, so one error lists them all.
  LocalZones compiled;
  Impl& impl = *compiled.impl_;
  std::vector<std::string> problems;

  for (const core::LocalZoneConfig& zone : zones) {
    auto zone_name = core::normalize_domain(zone.name);
    if (!zone_name) {
      problems.push_back(fmt::format("invalid zone name '{}'", zone.name));
      continue;
    }
    // A zone given twice is a duplicate rule, which is harmless.
    (zone.authoritative ? impl.authoritative : impl.non_authoritative)
        .insert_kind(blocking::MatchKind::Suffix, *zone_name, kZoneSource);
    // zone_count counts configured entries, duplicates included.
    ++impl.zone_count;

    for (const core::LocalRecordConfig& record : zone.record) {
      std::string owner;
      if (record.name == "@") {
        owner = *zone_name;
      } else {
        auto relative = core::normalize_domain(record.name + "." + *zone_name);
        if (!relative) {
          problems.push_back(fmt::format("zone '{}': invalid record name '{}'", zone.name, record.name));
          continue;
        }
        owner = std::move(*relative);
      }
      // The bare problem text from build_record is prefixed here with the zone and record names.
      auto built = detail::build_record(owner_name(owner), record.ttl, record.rtype, record.value);
      if (!built) {
        problems.push_back(fmt::format("zone '{}' record '{}': {}", zone.name, record.name, built.error()));
        continue;
      }
      impl.add(owner, std::move(*built));
    }
  }

  // One problem rejects the whole configuration; nothing is returned partly built.
  if (!problems.empty())
    return std::unexpected(core::TarnDnsError(core::ErrorKind::ConfigInvalid, std::move(problems)));
  return compiled;
}

// For an owner with records, the asked type comes first, then its CNAME for any other type, and
// otherwise an empty Records. A name that is not an owner but lies under an authoritative zone
// gets NxDomain; anything else is NotLocal.
LocalAnswer LocalZones::lookup(std::string_view name, dns::RType type) const {
  if (!impl_) return LocalAnswer::NotLocal{};
  if (!impl_->owners.empty()) {
    if (auto it = impl_->owners.find(name); it != impl_->owners.end()) {
      const OwnerRecords& owner = it->second;
      if (const auto* records = owner.find(type)) return LocalAnswer::Records{*records};
      if (type != dns::RType::CNAME)
        if (const auto* aliases = owner.find(dns::RType(dns::RType::CNAME)))
          return LocalAnswer::Records{*aliases};
      return LocalAnswer::Records{};
    }
  }
  // The len check skips covers when no zone is authoritative.
  if (impl_->authoritative.len() != 0 && impl_->authoritative.covers(name)) return LocalAnswer::NxDomain{};
  return LocalAnswer::NotLocal{};
}

std::size_t LocalZones::record_count() const noexcept { return impl_ ? impl_->record_count : 0; }
std::size_t LocalZones::zone_count() const noexcept { return impl_ ? impl_->zone_count : 0; }

}  // namespace tarndns::policy
