#pragma once
// Record types, classes and response codes.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarndns::dns {

struct RType {
  std::uint16_t value = 0;

  static constexpr std::uint16_t A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, MX = 15, TXT = 16, AAAA = 28,
                                 SRV = 33, OPT = 41, DS = 43, RRSIG = 46, NSEC = 47, DNSKEY = 48, SVCB = 64,
                                 HTTPS = 65, IXFR = 251, AXFR = 252, ANY = 255;

  constexpr RType() = default;
  constexpr explicit RType(std::uint16_t v) : value(v) {}
  // The mnemonic ("A", "AAAA", "HTTPS", …); "Unknown" for a type without one.
  std::string_view mnemonic() const noexcept;
  // Mnemonic from its text, case-insensitive ("a", "AAAA", "TYPE65" too).
  static bool from_text(std::string_view text, RType& out) noexcept;

  friend constexpr bool operator==(RType a, RType b) noexcept { return a.value == b.value; }
  friend constexpr bool operator==(RType a, std::uint16_t b) noexcept { return a.value == b; }
};

namespace rclass {
inline constexpr std::uint16_t IN = 1, CH = 3, HS = 4, NONE = 254, ANY = 255;
}

// Response codes, with the extended codes of EDNS (BADVERS = 16).
enum class Rcode : std::uint16_t {
  NoError = 0,
  FormErr = 1,
  ServFail = 2,
  NXDomain = 3,
  NotImp = 4,
  Refused = 5,
  YXDomain = 6,
  YXRRSet = 7,
  NXRRSet = 8,
  NotAuth = 9,
  NotZone = 10,
  BadVers = 16,
};
// "NoError", "FormErr", "ServFail", "NXDomain", "NotImp", "Refused", "YXDomain",
// "YXRRSet", "NXRRSet", "NotAuth", "NotZone", "BADVERS", then "BADKEY", "BADTIME",
// "BADMODE", "BADNAME", "BADALG", "BADTRUNC", "BADCOOKIE" (17..23); others "Unknown(N)".
std::string rcode_name(std::uint16_t rcode);

namespace opcode {
inline constexpr std::uint8_t QUERY = 0;
}

}  // namespace tarndns::dns
