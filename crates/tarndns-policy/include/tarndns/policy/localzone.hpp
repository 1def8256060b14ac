#pragma once
// Local zones: names the daemon answers itself from configured records. An
// authoritative zone answers NXDOMAIN for the names inside it that it does
// not know; a non-authoritative one only supplies its records.

#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarndns/core/config.hpp"
#include "tarndns/core/error.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/dns/rtype.hpp"

namespace tarndns::policy {

// The local zones' answer to one name and type.
class LocalAnswer {
 public:
  // The name exists locally; an empty list means no data of the asked type.
  struct Records {
    std::vector<dns::Record> records;
  };
  // Inside an authoritative zone, and no records at all for the name.
  struct NxDomain {};
  // The local zones have nothing to say about the name.
  struct NotLocal {};
  using Value = std::variant<Records, NxDomain, NotLocal>;

  template <class T>
  requires std::constructible_from<Value, T> LocalAnswer(T alternative)
      : value(std::move(alternative)) {}  // NOLINT: implicit by design

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&value);
  }

  Value value;
};

class LocalZones {
 public:
  LocalZones();  // no zones
  ~LocalZones();
  LocalZones(LocalZones&&) noexcept;
  LocalZones& operator=(LocalZones&&) noexcept;

  // Compiles the zones in configuration order; every problem found is
  // reported in one ConfigInvalid, in the order met.
  static std::expected<LocalZones, core::TarnDnsError> from_config(
      std::span<const core::LocalZoneConfig> zones);

  // `name` in normal form. Records of the type, else the name's CNAME
  // records (not followed), else an empty list when the name owns other
  // records, else NxDomain inside an authoritative zone, else NotLocal.
  LocalAnswer lookup(std::string_view name, dns::RType type) const;

  // All local records, over every owner and type.
  std::size_t record_count() const noexcept;
  // Zones whose name was accepted.
  std::size_t zone_count() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarndns::policy
