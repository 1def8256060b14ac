/*
 * Maps each ErrorKind to a fixed code string and a readable display text through two parallel
 * tables indexed by the kind's numeric value, and gives TarnDnsError read access to its detail,
 * which holds either one text or a list of texts. Both tables are looked up by position, so their
 * entries must follow the enum's order.
 */
#include "tarndns/core/error.hpp"

#include <array>

namespace tarndns::core {
namespace {

// Position alone ties a code to its kind: entry i belongs to the ErrorKind whose value is i, and
// kDisplays follows the same order.
constexpr std::array<std::string_view, kErrorKindCount> kCodes = {
    "TD-RESOLVER-UNAVAILABLE", "TD-TLS-VALIDATION-FAILED",    "TD-DNSSEC-BOGUS",
    "TD-DNSSEC-INDETERMINATE", "TD-QUERY-MALFORMED",          "TD-QUERY-TIMEOUT",
    "TD-RESPONSE-MALFORMED",   "TD-POLICY-BLOCKED",           "TD-CNAME-BLOCKED",
    "TD-REBINDING-BLOCKED",    "TD-CACHE-UNAVAILABLE",        "TD-UPSTREAM-AUTH-FAILED",
    "TD-FAIL-CLOSED",          "TD-BOOTSTRAP-FAILED",         "TD-PROXY-UNAVAILABLE",
    "TD-CONFIG-INVALID",       "TD-POLICY-SIGNATURE-INVALID", "TD-BACKUP-INTEGRITY-FAILED",
    "TD-OPERATION-CANCELLED",
};

constexpr std::array<std::string_view, kErrorKindCount> kDisplays = {
    "upstream resolver unavailable",
    "TLS validation failed for upstream",
    "DNSSEC validation returned bogus",
    "DNSSEC validation indeterminate",
    "malformed query",
    "query timed out",
    "malformed upstream response",
    "blocked by policy",
    "blocked: CNAME chain target matched block policy",
    "blocked: response classified as DNS rebinding",
    "cache unavailable",
    "upstream authentication failed",
    "fail-closed: no healthy permitted upstream",
    "bootstrap resolution failed",
    "proxy unavailable",
    "configuration invalid",
    "managed policy signature invalid",
    "backup integrity check failed",
    "operation cancelled",
};

// Empty list handed out by details() when there is no list, so the returned reference stays valid
// after the call.
const std::vector<std::string> kNoDetails;

}  // namespace

// True only for the eight kinds listed; every other kind reports false.
bool kind_has_text_detail(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::ResolverUnavailable:
    case ErrorKind::TlsValidationFailed:
    case ErrorKind::QueryMalformed:
    case ErrorKind::ResponseMalformed:
    case ErrorKind::PolicyBlocked:
    case ErrorKind::CnameBlocked:
    case ErrorKind::RebindingBlocked:
    case ErrorKind::BootstrapFailed: return true;
    default: return false;
  }
}

// No bounds check: kind must be an enum value below kErrorKindCount.
std::string_view error_code(ErrorKind kind) noexcept { return kCodes[static_cast<std::size_t>(kind)]; }

std::string_view error_display(ErrorKind kind) noexcept { return kDisplays[static_cast<std::size_t>(kind)]; }

std::string_view TarnDnsError::code() const noexcept { return error_code(kind_); }
std::string_view TarnDnsError::display() const noexcept { return error_display(kind_); }

std::string_view TarnDnsError::detail() const noexcept {
  // Returns an empty view when detail_ holds anything but a single string, e.g. the message list
  // that Config::validate builds for ConfigInvalid.
  if (const auto* text = std::get_if<std::string>(&detail_)) return *text;
  return {};
}

const std::vector<std::string>& TarnDnsError::details() const noexcept {
  if (const auto* list = std::get_if<std::vector<std::string>>(&detail_)) return *list;
  return kNoDetails;
}

}  // namespace tarndns::core
