#pragma once
// The daemon's configuration as a plain value: one struct per TOML table,
// fields named and ordered like the keys of the file, every default in
// place. Read once at start-up (`Config::load`), then only read.
//
// Paths are kept as the bytes written (they are resolved against the
// configuration file's directory by `resolve_paths_against`, which `load`
// calls after validation).

#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarndns/core/error.hpp"
#include "tarndns/core/net_address.hpp"

namespace tarndns::core {

// ---- defaults ---------------------------------------------------------------

// One address, 127.0.0.1 port 5300 (default of `listeners.udp` and `.tcp`).
std::vector<SocketAddr> default_listen();
std::string default_log_level();     // "info"
std::string default_group_name();    // "default"
std::string default_failure_mode();  // "fail_closed"
std::string default_probe_domain();  // "example.com"

// ---- enumerations -----------------------------------------------------------

enum class Transport : std::uint8_t { Doh, Dot, Doq, Udp, Tcp };
enum class DnssecMode : std::uint8_t { Disabled, ValidateWhenPresent };
enum class BlockResponse : std::uint8_t { Nxdomain, ZeroIp, Refused, Empty };
enum class RebindingMode : std::uint8_t { BlockObvious, BlockAll, Warn, Off };

// Configuration names: the lower-case words the file uses ("doh", "zero_ip");
// empty for a value past the last enumerator, so the names can be listed in
// declared order by counting up from 0.
std::string_view config_name(Transport value) noexcept;
std::string_view config_name(DnssecMode value) noexcept;
std::string_view config_name(BlockResponse value) noexcept;
std::string_view config_name(RebindingMode value) noexcept;

// Display names: the enumerator spelled in CamelCase ("ZeroIp", "BlockObvious").
std::string_view display_name(Transport value) noexcept;
std::string_view display_name(DnssecMode value) noexcept;
std::string_view display_name(BlockResponse value) noexcept;
std::string_view display_name(RebindingMode value) noexcept;

// The inverse of `config_name`: exact, case-sensitive match.
std::optional<Transport> transport_from_name(std::string_view name) noexcept;
std::optional<DnssecMode> dnssec_mode_from_name(std::string_view name) noexcept;
std::optional<BlockResponse> block_response_from_name(std::string_view name) noexcept;
std::optional<RebindingMode> rebinding_mode_from_name(std::string_view name) noexcept;

// DoH, DoT and DoQ are encrypted; UDP and TCP are plain.
bool is_encrypted(Transport value) noexcept;

// ---- sections ---------------------------------------------------------------

struct DaemonConfig {
  std::optional<std::string> status_socket;  // path
  std::optional<std::string> audit_log;      // path

  bool operator==(const DaemonConfig&) const = default;
};

struct ListenersConfig {
  std::vector<SocketAddr> udp = default_listen();
  std::vector<SocketAddr> tcp = default_listen();
  bool allow_non_loopback = false;
  std::uint64_t tcp_timeout_secs = 8;

  bool operator==(const ListenersConfig&) const = default;
};

struct UpstreamConfig {
  std::string name;                      // required
  Transport transport = Transport::Doh;  // required
  std::optional<std::string> hostname;
  std::vector<IpAddr> bootstrap_ips;
  std::optional<std::uint16_t> port;
  std::string group = default_group_name();
  std::optional<SocketAddr> address;
  bool experimental = false;

  bool operator==(const UpstreamConfig&) const = default;
};

struct SplitRule {
  std::string suffix;  // required
  std::string group;   // required
  bool internal = true;

  bool operator==(const SplitRule&) const = default;
};

struct RoutingConfig {
  std::string default_group = default_group_name();
  std::vector<SplitRule> split;

  bool operator==(const RoutingConfig&) const = default;
};

struct DnssecConfig {
  DnssecMode mode = DnssecMode::Disabled;

  bool operator==(const DnssecConfig&) const = default;
};

struct FailureConfig {
  std::string mode = default_failure_mode();
  std::optional<std::string> fallback_group;
  bool allow_plaintext_upstreams = false;

  bool operator==(const FailureConfig&) const = default;
};

struct PolicyFileConfig {
  std::vector<std::string> block_files;  // paths
  std::vector<std::string> block_domains;
  std::vector<std::string> allow_domains;
  BlockResponse block_response = BlockResponse::Nxdomain;
  bool cname_cloaking = true;
  RebindingMode rebinding = RebindingMode::BlockObvious;
  std::vector<std::string> rebinding_allow_suffixes;

  bool operator==(const PolicyFileConfig&) const = default;
};

struct LocalRecordConfig {
  std::string name;   // required; "@" is the zone itself
  std::string rtype;  // required
  std::string value;  // required
  std::uint32_t ttl = 300;

  bool operator==(const LocalRecordConfig&) const = default;
};

struct LocalZoneConfig {
  std::string name;  // required
  bool authoritative = true;
  std::vector<LocalRecordConfig> record;

  bool operator==(const LocalZoneConfig&) const = default;
};

struct HealthConfig {
  std::uint64_t interval_secs = 30;
  std::string probe_domain = default_probe_domain();
  std::uint64_t timeout_ms = 3000;
  std::uint32_t failure_threshold = 3;

  bool operator==(const HealthConfig&) const = default;
};

struct LimitsConfig {
  std::uint64_t max_list_bytes = 67108864;  // 64 MiB
  std::size_t max_rules = 2000000;
  std::uint64_t query_timeout_ms = 5000;
  std::size_t cache_size = 100000;

  bool operator==(const LimitsConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  bool debug_queries = false;

  bool operator==(const LoggingConfig&) const = default;
};

// ---- the whole configuration -----------------------------------------------

struct Config {
  DaemonConfig daemon;
  ListenersConfig listeners;
  std::vector<UpstreamConfig> upstream;
  RoutingConfig routing;
  DnssecConfig dnssec;
  FailureConfig failure;
  PolicyFileConfig policy;
  std::vector<LocalZoneConfig> local_zone;
  HealthConfig health;
  LimitsConfig limits;
  LoggingConfig logging;

  bool operator==(const Config&) const = default;

  // Largest configuration file `load` reads (the same 64 MiB that bounds a
  // block list by default); a longer file, a device or an endless FIFO is
  // refused after kMaxFileBytes + 1 bytes.
  static constexpr std::uint64_t kMaxFileBytes = 64ull * 1024 * 1024;

  // Reads the file whole, maps and validates it, then resolves its relative
  // paths against the directory part of `path` (taken as given, not made
  // absolute). Every error is `ConfigInvalid`.
  static std::expected<Config, TarnDnsError> load(std::string_view path);

  // Maps TOML text onto the model and validates it; paths stay as written.
  // A TOML problem is the one detail "TOML parse error: ..." (several lines).
  static std::expected<Config, TarnDnsError> from_toml_str(std::string_view text);

  // Joins every relative path of `policy.block_files`, `daemon.audit_log` and
  // `daemon.status_socket` to `dir` ("/" between unless `dir` is empty or
  // already ends with one). Absolute paths are left alone. Cannot fail.
  void resolve_paths_against(std::string_view dir);

  // SHA-256 of the configuration written back as TOML, 64 lower-case hex
  // characters. Comments, key order and defaulted keys do not change it.
  std::string digest() const;

  // Every rule the types cannot express; all problems are collected into one
  // `ConfigInvalid` in a fixed order.
  std::expected<void, TarnDnsError> validate() const;
};

}  // namespace tarndns::core
