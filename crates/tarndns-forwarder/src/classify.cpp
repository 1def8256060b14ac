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

// A text alone, from a failure whose maker named no cause (a channel from
// outside this tree, a test's fake): the words decide, DNSSEC words first.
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

// Every failure the resolver and its channels make carries its cause; the
// cause alone picks the kind, and the text stays as it was written.
TarnDnsError classify_protocol(const resolver::LookupError& error) {
  using resolver::FailureCause;
  switch (error.cause) {
    case FailureCause::Unknown: return classify_protocol_text(error.display());
    case FailureCause::TlsCertificate:
    case FailureCause::TlsHandshake:
    case FailureCause::Alpn: return TarnDnsError(ErrorKind::TlsValidationFailed, error.display());
    case FailureCause::Dnssec: return TarnDnsError(ErrorKind::DnssecBogus);
    case FailureCause::Timeout:
    case FailureCause::ConnectionRefused:
    case FailureCause::ConnectionClosed:
    case FailureCause::HttpStatus:
    case FailureCause::MalformedAnswer:
    case FailureCause::StreamReset:
    case FailureCause::TransportProtocol:
    case FailureCause::BadQuery:
    case FailureCause::Overloaded: break;
  }
  return TarnDnsError(ErrorKind::ResponseMalformed, error.display());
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
    case Kind::Protocol: return std::unexpected(classify_protocol(error));
    case Kind::Timeout: return std::unexpected(TarnDnsError(ErrorKind::QueryTimeout));
    case Kind::Other: break;
  }
  return std::unexpected(TarnDnsError(ErrorKind::ResolverUnavailable, error.display()));
}

}  // namespace tarndns::forwarder
