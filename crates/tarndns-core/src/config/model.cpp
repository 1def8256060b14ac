// Defaults and enumeration names of the configuration model.
#include <array>

#include "tarndns/core/config.hpp"
#include "tarndns/core/fatal.hpp"

namespace tarndns::core {
namespace {

// Turns the enumerator's value straight into an array index, so position i of each names array
// belongs to the enumerator whose value is i; a value past the end gives an empty view (Transport
// 5 gives ""), and reading's choice_names stops at that empty view.
template <typename E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view{};
}

// Exact, case-sensitive linear match that casts the index back to E, so only config names are
// found: "dot" gives Dot, "Dot" gives nullopt.
template <typename E, std::size_t N>
std::optional<E> value_of(std::string_view name, const std::array<std::string_view, N>& names) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// Config names are what the file is read from and the digest writes; each display array runs
// parallel to the names array above it, index for index.
constexpr std::array<std::string_view, 5> kTransportNames = {"doh", "dot", "doq", "udp", "tcp"};
constexpr std::array<std::string_view, 5> kTransportDisplay = {"Doh", "Dot", "Doq", "Udp", "Tcp"};
constexpr std::array<std::string_view, 2> kDnssecNames = {"disabled", "validate_when_present"};
constexpr std::array<std::string_view, 2> kDnssecDisplay = {"Disabled", "ValidateWhenPresent"};
constexpr std::array<std::string_view, 4> kBlockNames = {"nxdomain", "zero_ip", "refused", "empty"};
constexpr std::array<std::string_view, 4> kBlockDisplay = {"Nxdomain", "ZeroIp", "Refused", "Empty"};
constexpr std::array<std::string_view, 4> kRebindNames = {"block_obvious", "block_all", "warn", "off"};
constexpr std::array<std::string_view, 4> kRebindDisplay = {"BlockObvious", "BlockAll", "Warn", "Off"};

}  // namespace

// Parsed on every call; failure stops the process through fatal instead of returning an error.
std::vector<SocketAddr> default_listen() {
  auto addr = SocketAddr::parse("127.0.0.1:5300");
  // A constant that does not parse is a broken build, never bad input.
  if (!addr) fatal("static addr 127.0.0.1:5300 does not parse");
  return {*addr};
}

std::string default_log_level() { return "info"; }
std::string default_group_name() { return "default"; }
std::string default_failure_mode() { return "fail_closed"; }
// A name every public resolver answers for; the probe names below it get
// NXDOMAIN, which counts as a live upstream.
std::string default_probe_domain() { return "example.com"; }

// The digest's Choice writer and reading's choice_names both go through these, so these arrays
// decide the spelling written out and the variant list shown in "unknown variant" messages.
std::string_view config_name(Transport v) noexcept { return name_of(v, kTransportNames); }
std::string_view config_name(DnssecMode v) noexcept { return name_of(v, kDnssecNames); }
std::string_view config_name(BlockResponse v) noexcept { return name_of(v, kBlockNames); }
std::string_view config_name(RebindingMode v) noexcept { return name_of(v, kRebindNames); }

std::string_view display_name(Transport v) noexcept { return name_of(v, kTransportDisplay); }
std::string_view display_name(DnssecMode v) noexcept { return name_of(v, kDnssecDisplay); }
std::string_view display_name(BlockResponse v) noexcept { return name_of(v, kBlockDisplay); }
std::string_view display_name(RebindingMode v) noexcept { return name_of(v, kRebindDisplay); }

// Only the config-name arrays are searched, so a display name such as "Doh" is refused.
std::optional<Transport> transport_from_name(std::string_view n) noexcept {
  return value_of<Transport>(n, kTransportNames);
}
std::optional<DnssecMode> dnssec_mode_from_name(std::string_view n) noexcept {
  return value_of<DnssecMode>(n, kDnssecNames);
}
std::optional<BlockResponse> block_response_from_name(std::string_view n) noexcept {
  return value_of<BlockResponse>(n, kBlockNames);
}
std::optional<RebindingMode> rebinding_mode_from_name(std::string_view n) noexcept {
  return value_of<RebindingMode>(n, kRebindNames);
}

// Udp and Tcp are the only plaintext transports.
bool is_encrypted(Transport v) noexcept {
  return v == Transport::Doh || v == Transport::Dot || v == Transport::Doq;
}

}  // namespace tarndns::core
