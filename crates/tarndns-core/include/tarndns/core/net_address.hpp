#pragma once
// Plain value types for IP addresses and socket addresses, with parsing and
// printing in the standard text forms. They carry no socket library types so
// that headers which only describe addresses stay light; the network layers
// convert them to their own endpoint types.
//
// Accepted text (nothing before or after, no host names):
//   IPv4: four decimal numbers 0..255 separated by dots, no leading zeros.
//   IPv6: RFC 4291 section 2.2 forms ("::" shorthand and a trailing dotted
//         IPv4 part allowed), no brackets, no zone suffix.
//   socket address: "a.b.c.d:port" or "[ipv6]:port" ("[ipv6%scope]:port"
//         with a numeric scope id); the port is required.
// Printed text: IPv4 dotted; IPv6 in the RFC 5952 canonical form (lower
// case, the longest run of two or more zero groups as "::", IPv4-mapped
// addresses as ::ffff:a.b.c.d); socket addresses as "a.b.c.d:port" and
// "[ipv6]:port".

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarndns::core {

struct IpAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes only and
  // keeps the rest zero, so that defaulted comparison is meaningful.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
  static IpAddr v4(const std::array<std::uint8_t, 4>& octets) noexcept;
  static IpAddr v6(const std::array<std::uint8_t, 16>& octets) noexcept;

  // The address, or none when the text is not one of the accepted forms.
  static std::optional<IpAddr> parse(std::string_view text) noexcept;

  bool is_v4() const noexcept { return family == Family::V4; }
  bool is_v6() const noexcept { return family == Family::V6; }
  // IPv4: first octet 127. IPv6: exactly ::1 (an IPv4-mapped address is not).
  bool is_loopback() const noexcept;

  std::array<std::uint8_t, 4> v4_octets() const noexcept;  // first four bytes
  std::string to_string() const;

  auto operator<=>(const IpAddr&) const = default;
  bool operator==(const IpAddr&) const = default;
};

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // IPv6 only; 0 means none

  static std::optional<SocketAddr> parse(std::string_view text) noexcept;
  std::string to_string() const;

  auto operator<=>(const SocketAddr&) const = default;
  bool operator==(const SocketAddr&) const = default;
};

// Parsers for the parts, shared with checks that need one family only.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept;
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) noexcept;

}  // namespace tarndns::core
