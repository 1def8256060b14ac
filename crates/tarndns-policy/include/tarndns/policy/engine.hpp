#pragma once
// The per-query policy: before forwarding, local zones over the block set
// over split routes; after forwarding, CNAME cloaking and DNS rebinding.
// The engine only decides; it builds no message, counts and logs nothing.
// It is built once and shared read-only (std::shared_ptr<const PolicyEngine>);
// both decisions are lock-free and safe from any number of threads.

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/config.hpp"
#include "tarndns/core/error.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/policy/localzone.hpp"
#include "tarndns/policy/rebinding.hpp"
#include "tarndns/policy/split.hpp"

namespace tarndns::policy {

class PreResolveDecision {
 public:
  // Answer from the local zones; empty: the name exists without that type.
  struct LocalRecords {
    std::vector<dns::Record> records;
  };
  // Inside an authoritative local zone, and the name does not exist.
  struct LocalNxDomain {};
  struct Blocked {
    blocking::RuleMatch matched;
    core::BlockResponse block_response;
  };
  // A split route carries the rule's group and flag, with from_split set;
  // the default route has no group and both flags clear.
  struct Forward {
    std::optional<std::string> group;
    bool internal = false;
    bool from_split = false;
  };
  using Value = std::variant<LocalRecords, LocalNxDomain, Blocked, Forward>;

  template <class T>
  requires std::constructible_from<Value, T> PreResolveDecision(T alternative)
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

// What the check of an upstream answer found.
class AnswerFinding {
 public:
  // A CNAME, HTTPS or SVCB target on the block set and not on the allow set.
  struct CnameCloaked {
    std::string target;  // normal form
    blocking::RuleMatch matched;
  };
  struct RebindAddress {
    dns::IpAddress addr;
    AddressClass address_class;
  };
  // A target that is not a usable domain name (the root, a '*' label, …).
  struct CnameTargetInvalid {
    std::string target;  // as taken from the answer, before normalisation
  };
  using Value = std::variant<CnameCloaked, RebindAddress, CnameTargetInvalid>;

  template <class T>
  requires std::constructible_from<Value, T> AnswerFinding(T alternative)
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

class PostResolveDecision {
 public:
  struct Pass {};
  // The answer passes; the finding (always a RebindAddress) is to be logged.
  struct PassWithWarning {
    AnswerFinding finding;
  };
  struct Blocked {
    AnswerFinding finding;
    core::BlockResponse block_response;
  };
  using Value = std::variant<Pass, PassWithWarning, Blocked>;

  template <class T>
  requires std::constructible_from<Value, T> PostResolveDecision(T alternative)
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

class PolicyEngine;

// One block-list file as its reader hands it over: the source label its
// rules carry (and its summary entry shows) and the whole text.
struct BlockListText {
  std::string label;
  std::string text;
};
// Reads one path of `policy.block_files`; its error ends the build unchanged.
using BlockListReader =
    std::function<std::expected<BlockListText, core::TarnDnsError>(const std::string& path)>;

// The engine and the policy summary that describes it.
struct PolicyBuild {
  std::shared_ptr<const PolicyEngine> engine;
  // {"allow_rules", "block_response", "block_rules", "cname_cloaking",
  //  "files": [{"added", "duplicates", "file", "skipped_invalid",
  //  "skipped_over_limit"}], "local_records", "local_zones",
  //  "rebinding_mode", "split_rules"}
  nlohmann::json summary;
};

class PolicyEngine {
 public:
  // Builds the engine from the configuration, in this order: each block
  // list (read through `read_block_list`, then loaded), `block_domains`,
  // `allow_domains`, the local zones, the split routes, the rebinding
  // policy. The first failure ends it: the reader's or the compilers' error
  // unchanged, or `ConfigInvalid` ["invalid block domain '{}'"],
  // ["invalid allow domain '{}'"], ["invalid rebinding_allow_suffixes"].
  static std::expected<PolicyBuild, core::TarnDnsError> from_config(const core::Config& config,
                                                                    const BlockListReader& read_block_list);

  // Everything the engine owns, as `from_config` assembles it (tests and
  // benchmarks assemble their own).
  struct Parts {
    SplitTable split_table;
    RebindingPolicy rebinding;
    blocking::RuleSet block;
    blocking::RuleSet allow;
    LocalZones local_zones;
    bool cname_cloaking = true;
    core::BlockResponse block_response = core::BlockResponse::Nxdomain;
  };

  explicit PolicyEngine(Parts parts) : parts_(std::move(parts)) {}

  // The decision before forwarding, for `name` in normal form, with what the
  // caller counts beside it: `allow_override` (false on entry) is set to
  // true exactly when the block set matched and the allow set exempted the
  // name (the handler counts `allow_overrides` from it); never cleared. The
  // engine itself counts nothing.
  PreResolveDecision pre_resolve_counted(std::string_view name, dns::RType type, bool& allow_override) const;

  // Checks an upstream answer with records, in answer order: cloaked or
  // invalid targets first (when cloaking is on), then, unless
  // `skip_rebinding` or the query name is on the rebinding allow-list, the
  // answer's addresses.
  PostResolveDecision post_resolve(std::string_view name, std::span<const dns::Record> answer,
                                   bool skip_rebinding) const;

  const SplitTable& split_table() const noexcept { return parts_.split_table; }
  const RebindingPolicy& rebinding() const noexcept { return parts_.rebinding; }
  const blocking::RuleSet& block() const noexcept { return parts_.block; }
  const blocking::RuleSet& allow() const noexcept { return parts_.allow; }
  const LocalZones& local_zones() const noexcept { return parts_.local_zones; }
  bool cname_cloaking() const noexcept { return parts_.cname_cloaking; }
  core::BlockResponse block_response() const noexcept { return parts_.block_response; }

 private:
  // The finding of the first offending CNAME, HTTPS or SVCB target.
  std::optional<AnswerFinding> cloaking_finding(std::span<const dns::Record> answer) const;

  Parts parts_;
};

}  // namespace tarndns::policy
