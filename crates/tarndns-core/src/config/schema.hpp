#pragma once
// The configuration file's schema (private to core): one table per section
// type, one row per key in declared order. Reading (`reading.cpp`) and the
// digest (`digest.cpp`) both walk these tables, so the key names, their
// order, which are required and the key lists that messages show come from
// here alone.
//
// A row is `Key<&Section::member, Kind>{"key"}`, with `Required` after the
// key text when the table must give it. Everything else follows from the
// member: an absent key keeps the model's default (config.hpp), and a
// `std::optional` member is unset exactly when its key is absent. The order
// of the rows is the declared order: the order of the digest's keys, of the
// key lists in messages and of the values of a section written as an array.
// To add a key, add the member to its struct in config.hpp and its row here,
// in the place the member has in the struct.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tarndns/core/config.hpp"

namespace tarndns::core::config_detail {

// ---- kinds of value: how a key is written in the file ----------------------

struct Text {
  using type = std::string;
};
struct Path {
  using type = std::string;
};
struct Flag {
  using type = bool;
};
struct U16 {
  using type = std::uint16_t;
};
struct U32 {
  using type = std::uint32_t;
};
struct U64 {
  using type = std::uint64_t;
};
struct Usize {
  using type = std::size_t;
};
struct SocketAddress {
  using type = SocketAddr;
};
struct IpAddress {
  using type = IpAddr;
};
// A name out of `config_name(E)`.
template <typename E>
struct Choice {
  using type = E;
};
// A nested table with a schema of its own.
template <typename S>
struct Section {
  using type = S;
};
template <typename Element>
struct List {
  using type = std::vector<typename Element::type>;
};

// ---- one row ----------------------------------------------------------------

enum class Presence : std::uint8_t { Defaulted, Required };
inline constexpr Presence Required = Presence::Required;

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <typename M>
struct MemberOf;
template <typename S, typename T>
struct MemberOf<T S::*> {
  using section = S;
  using value = T;
};

template <auto Member, typename Kind>
struct Key {
  using section = typename MemberOf<decltype(Member)>::section;
  using value = typename MemberOf<decltype(Member)>::value;
  using kind = Kind;
  static constexpr auto member = Member;
  // The member is unset when its key is absent.
  static constexpr bool optional = is_optional_v<value>;
  static_assert(std::is_same_v<value, typename Kind::type> ||
                    std::is_same_v<value, std::optional<typename Kind::type>>,
                "the kind does not match the member's type");

  std::string_view name;
  Presence presence = Presence::Defaulted;

  bool required() const { return presence == Presence::Required; }
};

// ---- the tables, in the order config.hpp declares the types ----------------

template <typename S>
struct Schema;

template <>
struct Schema<Config> {
  using C = Config;
  static constexpr std::string_view type_name = "Config";
  static constexpr std::tuple keys{
      Key<&C::daemon, Section<DaemonConfig>>{"daemon"},
      Key<&C::listeners, Section<ListenersConfig>>{"listeners"},
      Key<&C::upstream, List<Section<UpstreamConfig>>>{"upstream"},
      Key<&C::routing, Section<RoutingConfig>>{"routing"},
      Key<&C::dnssec, Section<DnssecConfig>>{"dnssec"},
      Key<&C::failure, Section<FailureConfig>>{"failure"},
      Key<&C::policy, Section<PolicyFileConfig>>{"policy"},
      Key<&C::local_zone, List<Section<LocalZoneConfig>>>{"local_zone"},
      Key<&C::health, Section<HealthConfig>>{"health"},
      Key<&C::limits, Section<LimitsConfig>>{"limits"},
      Key<&C::logging, Section<LoggingConfig>>{"logging"},
  };
};

template <>
struct Schema<DaemonConfig> {
  using C = DaemonConfig;
  static constexpr std::string_view type_name = "DaemonConfig";
  static constexpr std::tuple keys{
      Key<&C::status_socket, Path>{"status_socket"},
      Key<&C::audit_log, Path>{"audit_log"},
  };
};

template <>
struct Schema<ListenersConfig> {
  using C = ListenersConfig;
  static constexpr std::string_view type_name = "ListenersConfig";
  static constexpr std::tuple keys{
      Key<&C::udp, List<SocketAddress>>{"udp"},
      Key<&C::tcp, List<SocketAddress>>{"tcp"},
      Key<&C::allow_non_loopback, Flag>{"allow_non_loopback"},
      Key<&C::tcp_timeout_secs, U64>{"tcp_timeout_secs"},
  };
};

template <>
struct Schema<UpstreamConfig> {
  using C = UpstreamConfig;
  static constexpr std::string_view type_name = "UpstreamConfig";
  static constexpr std::tuple keys{
      Key<&C::name, Text>{"name", Required},
      Key<&C::transport, Choice<Transport>>{"transport", Required},
      Key<&C::hostname, Text>{"hostname"},
      Key<&C::bootstrap_ips, List<IpAddress>>{"bootstrap_ips"},
      Key<&C::port, U16>{"port"},
      Key<&C::group, Text>{"group"},
      Key<&C::address, SocketAddress>{"address"},
      Key<&C::experimental, Flag>{"experimental"},
  };
};

template <>
struct Schema<RoutingConfig> {
  using C = RoutingConfig;
  static constexpr std::string_view type_name = "RoutingConfig";
  static constexpr std::tuple keys{
      Key<&C::default_group, Text>{"default_group"},
      Key<&C::split, List<Section<SplitRule>>>{"split"},
  };
};

template <>
struct Schema<SplitRule> {
  using C = SplitRule;
  static constexpr std::string_view type_name = "SplitRule";
  static constexpr std::tuple keys{
      Key<&C::suffix, Text>{"suffix", Required},
      Key<&C::group, Text>{"group", Required},
      Key<&C::internal, Flag>{"internal"},
  };
};

template <>
struct Schema<DnssecConfig> {
  using C = DnssecConfig;
  static constexpr std::string_view type_name = "DnssecConfig";
  static constexpr std::tuple keys{
      Key<&C::mode, Choice<DnssecMode>>{"mode"},
  };
};

template <>
struct Schema<FailureConfig> {
  using C = FailureConfig;
  static constexpr std::string_view type_name = "FailureConfig";
  static constexpr std::tuple keys{
      Key<&C::mode, Text>{"mode"},
      Key<&C::fallback_group, Text>{"fallback_group"},
      Key<&C::allow_plaintext_upstreams, Flag>{"allow_plaintext_upstreams"},
  };
};

template <>
struct Schema<PolicyFileConfig> {
  using C = PolicyFileConfig;
  static constexpr std::string_view type_name = "PolicyFileConfig";
  static constexpr std::tuple keys{
      Key<&C::block_files, List<Path>>{"block_files"},
      Key<&C::block_domains, List<Text>>{"block_domains"},
      Key<&C::allow_domains, List<Text>>{"allow_domains"},
      Key<&C::block_response, Choice<BlockResponse>>{"block_response"},
      Key<&C::cname_cloaking, Flag>{"cname_cloaking"},
      Key<&C::rebinding, Choice<RebindingMode>>{"rebinding"},
      Key<&C::rebinding_allow_suffixes, List<Text>>{"rebinding_allow_suffixes"},
  };
};

template <>
struct Schema<LocalZoneConfig> {
  using C = LocalZoneConfig;
  static constexpr std::string_view type_name = "LocalZoneConfig";
  static constexpr std::tuple keys{
      Key<&C::name, Text>{"name", Required},
      Key<&C::authoritative, Flag>{"authoritative"},
      Key<&C::record, List<Section<LocalRecordConfig>>>{"record"},
  };
};

template <>
struct Schema<LocalRecordConfig> {
  using C = LocalRecordConfig;
  static constexpr std::string_view type_name = "LocalRecordConfig";
  static constexpr std::tuple keys{
      Key<&C::name, Text>{"name", Required},
      Key<&C::rtype, Text>{"rtype", Required},
      Key<&C::value, Text>{"value", Required},
      Key<&C::ttl, U32>{"ttl"},
  };
};

template <>
struct Schema<HealthConfig> {
  using C = HealthConfig;
  static constexpr std::string_view type_name = "HealthConfig";
  static constexpr std::tuple keys{
      Key<&C::interval_secs, U64>{"interval_secs"},
      Key<&C::probe_domain, Text>{"probe_domain"},
      Key<&C::timeout_ms, U64>{"timeout_ms"},
      Key<&C::failure_threshold, U32>{"failure_threshold"},
  };
};

template <>
struct Schema<LimitsConfig> {
  using C = LimitsConfig;
  static constexpr std::string_view type_name = "LimitsConfig";
  static constexpr std::tuple keys{
      Key<&C::max_list_bytes, U64>{"max_list_bytes"},
      Key<&C::max_rules, Usize>{"max_rules"},
      Key<&C::query_timeout_ms, U64>{"query_timeout_ms"},
      Key<&C::cache_size, Usize>{"cache_size"},
  };
};

template <>
struct Schema<LoggingConfig> {
  using C = LoggingConfig;
  static constexpr std::string_view type_name = "LoggingConfig";
  static constexpr std::tuple keys{
      Key<&C::level, Text>{"level"},
      Key<&C::debug_queries, Flag>{"debug_queries"},
  };
};

// ---- walking a table --------------------------------------------------------

template <typename S>
inline constexpr std::size_t key_count = std::tuple_size_v<decltype(Schema<S>::keys)>;

// Calls `visit(index, key)` for every row of S's table, in declared order.
template <typename S, typename F>
void for_each_key(F&& visit) {
  std::apply(
      [&](const auto&... key) {
        std::size_t index = 0;
        (visit(index++, key), ...);
      },
      Schema<S>::keys);
}

// The key texts in declared order, as messages list them.
template <typename S>
std::vector<std::string_view> key_names() {
  std::vector<std::string_view> names;
  for_each_key<S>([&](std::size_t, const auto& key) { names.push_back(key.name); });
  return names;
}

}  // namespace tarndns::core::config_detail
