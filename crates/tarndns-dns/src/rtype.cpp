/*
 * Converts record type numbers to mnemonics and back, mostly through ldns's descriptor table. Five
 * query-only types are handled directly because ldns gives them no name. `mnemonic` returns
 * "Unknown" for numbers ldns has no real name for. `from_text` accepts mnemonics in any ASCII case
 * and the generic TYPEnnn form. `rcode_name` names response codes.
 */
#include "tarndns/dns/rtype.hpp"

#include <ldns/ldns.h>

#include <string>

namespace tarndns::dns {

std::string_view RType::mnemonic() const noexcept {
  // Query-only types that ldns's record table leaves unnamed.
  switch (value) {
    case IXFR: return "IXFR";
    case AXFR: return "AXFR";
    case 253: return "MAILB";
    case 254: return "MAILA";
    case ANY: return "ANY";
    default: break;
  }
  const ldns_rr_descriptor* descriptor = ldns_rr_descript(value);
  // Both a missing descriptor and a missing name are reported the same way, as "Unknown".
  if (descriptor == nullptr || descriptor->_name == nullptr) return "Unknown";
  std::string_view name(descriptor->_name);
  // ldns fills gaps in its table with the generic "TYPEnnn" form.
  if (name.empty() || name.starts_with("TYPE")) return "Unknown";
  return name;
}

// The text is uppercased into a NUL-terminated buffer because ldns takes a C string. A NUL inside
// the text is refused, so the C string and the view always agree.
bool RType::from_text(std::string_view text, RType& out) noexcept {
  if (text.empty() || text.size() > 32) return false;
  char buffer[33];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') return false;
    buffer[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  buffer[text.size()] = '\0';
  const std::string_view upper(buffer, text.size());
  // The generic form: "type65" gives 65. At most five digits are allowed, and "TYPE70000" passes
  // the digit count but is refused as above 65535.
  if (upper.starts_with("TYPE")) {
    const std::string_view digits = upper.substr(4);
    if (digits.empty() || digits.size() > 5) return false;
    std::uint32_t number = 0;
    for (const char d : digits) {
      if (d < '0' || d > '9') return false;
      number = number * 10 + static_cast<std::uint32_t>(d - '0');
    }
    if (number > 65535) return false;
    out = RType(static_cast<std::uint16_t>(number));
    return true;
  }
  // These five types are matched against the names `mnemonic` gives them, because ldns's lookup
  // may not know them.
  for (const std::uint16_t query_type : {IXFR, AXFR, std::uint16_t{253}, std::uint16_t{254}, ANY}) {
    if (upper == RType(query_type).mnemonic()) {
      out = RType(query_type);
      return true;
    }
  }
  const ldns_rr_type type = ldns_get_rr_type_by_name(buffer);
  // Type 0 is how ldns reports that no name matched.
  if (type == 0) return false;
  out = RType(static_cast<std::uint16_t>(type));
  // When the number has no real name in ldns, this returns false, but `out` has already been
  // overwritten.
  return RType(out).mnemonic() != "Unknown";
}

// Codes 11 to 15 and anything above 23 fall through to "Unknown(n)".
std::string rcode_name(std::uint16_t rcode) {
  switch (rcode) {
    case 0: return "NoError";
    case 1: return "FormErr";
    case 2: return "ServFail";
    case 3: return "NXDomain";
    case 4: return "NotImp";
    case 5: return "Refused";
    case 6: return "YXDomain";
    case 7: return "YXRRSet";
    case 8: return "NXRRSet";
    case 9: return "NotAuth";
    case 10: return "NotZone";
    case 16: return "BADVERS";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 19: return "BADMODE";
    case 20: return "BADNAME";
    case 21: return "BADALG";
    case 22: return "BADTRUNC";
    case 23: return "BADCOOKIE";
    default: return "Unknown(" + std::to_string(rcode) + ")";
  }
}

}  // namespace tarndns::dns
