// The stub resolver's failures as the rest of the system reads them.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "classify.hpp"

namespace tarndns::forwarder {
namespace {

using core::ErrorKind;
using core::TarnDnsError;

bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> words) {
  // Tested in the given order; the first hit decides.
  for (auto w : words)
    if (haystack.find(w) != std::string::npos) return true;
  return false;
}

TarnDnsError classify_protocol_text(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  if (contains_any(lower, {"dnssec", "nsec", "rrsig"})) return TarnDnsError(ErrorKind::DnssecBogus);
  if (contains_any(lower, {"certificate", "tls", "handshake", "unknownissuer"}))
    return TarnDnsError(ErrorKind::TlsValidationFailed, text);
  return TarnDnsError(ErrorKind::ResponseMalformed, text);
}

}  // namespace

ResolveResult classify_lookup_error(const resolver::LookupError& error) {
  using Kind = resolver::LookupError::Kind;
  switch (error.kind) {
    case Kind::NoRecords:
      switch (error.rcode) {
        case 0: return NoData{};
        case 3: return NxDomain{};
        case 2:
          return std::unexpected(TarnDnsError(ErrorKind::ResolverUnavailable, "upstream returned SERVFAIL"));
        case 5:
          return std::unexpected(TarnDnsError(ErrorKind::ResolverUnavailable, "upstream refused the query"));
        default:
          return std::unexpected(
              TarnDnsError(ErrorKind::ResponseMalformed,
                           fmt::format("unexpected rcode {}", dns::rcode_name(error.rcode))));
      }
    case Kind::Protocol:
      // A cause the transport knew decides; the text stays as the library wrote it.
      switch (error.cause) {
        case resolver::FailureCause::TlsCertificate:
        case resolver::FailureCause::TlsHandshake:
        case resolver::FailureCause::Alpn:
          return std::unexpected(TarnDnsError(ErrorKind::TlsValidationFailed, error.display()));
        case resolver::FailureCause::Dnssec: return std::unexpected(TarnDnsError(ErrorKind::DnssecBogus));
        default: break;
      }
      return std::unexpected(classify_protocol_text(error.display()));
    case Kind::Timeout: return std::unexpected(TarnDnsError(ErrorKind::QueryTimeout));
    case Kind::Other: break;
  }
  return std::unexpected(TarnDnsError(ErrorKind::ResolverUnavailable, error.display()));
}

}  // namespace tarndns::forwarder
