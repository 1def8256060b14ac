#pragma once
// DNS-rebinding defence: the class of an answer address, the addresses a
// record carries, and the policy that decides, by mode, whether an answer's
// addresses block it, pass with a warning, or pass.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/config.hpp"
#include "tarndns/dns/record.hpp"

namespace tarndns::policy {

enum class AddressClass : std::uint8_t {
  Public = 0,
  Private = 1,
  Loopback = 2,
  LinkLocal = 3,
  Metadata = 4,
  Unspecified = 5,
  Multicast = 6,
};

// "public", "private", "loopback", "link-local", "metadata", "unspecified",
// "multicast": the text that log events show.
std::string_view address_class_text(AddressClass address_class) noexcept;

AddressClass classify_ip(const dns::IpAddress& addr) noexcept;

// The addresses one answer record carries, in order: the address of an A or
// AAAA record, the ipv4hint and ipv6hint addresses of an HTTPS or SVCB
// record; nothing for any other record.
std::vector<dns::IpAddress> record_addresses(const dns::Record& record);

// The outcome of checking one answer's addresses.
class RebindingVerdict {
 public:
  struct Clean {};
  // The first address that counts under the mode, and its class.
  struct WarnAddress {
    dns::IpAddress addr;
    AddressClass address_class;
  };
  struct BlockAddress {
    dns::IpAddress addr;
    AddressClass address_class;
  };
  using Value = std::variant<Clean, WarnAddress, BlockAddress>;

  template <class T>
  requires std::constructible_from<Value, T> RebindingVerdict(T alternative)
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

class RebindingPolicy {
 public:
  // A policy with no allow-list entries.
  explicit RebindingPolicy(core::RebindingMode mode = core::RebindingMode::BlockObvious);

  // Builds the allow-list: "*.name" covers only the names strictly below
  // name, any other entry covers the name and everything below it. Empty
  // when an entry is not a valid domain (the first bad one stops the build).
  static std::optional<RebindingPolicy> make(core::RebindingMode mode,
                                             std::span<const std::string> allow_entries);

  // Looks at every address of the answer, record by record; the first one
  // that counts under the mode decides.
  RebindingVerdict check(std::span<const dns::Record> answer) const;

  // The names the check leaves alone; matched against the query name only.
  const blocking::RuleSet& allow() const noexcept { return allow_; }
  core::RebindingMode mode() const noexcept { return mode_; }

 private:
  RebindingPolicy(core::RebindingMode mode, blocking::RuleSet allow);

  blocking::RuleSet allow_;
  core::RebindingMode mode_;
};

}  // namespace tarndns::policy
