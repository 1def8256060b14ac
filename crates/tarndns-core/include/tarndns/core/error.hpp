#pragma once
// The one error type of TarnDNS: a kind with a stable code, a fixed display
// text, and (for some kinds) a detail that only matching code reads.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tarndns::core {

enum class ErrorKind : std::uint8_t {
  ResolverUnavailable = 0,
  TlsValidationFailed,
  DnssecBogus,
  DnssecIndeterminate,
  QueryMalformed,
  QueryTimeout,
  ResponseMalformed,
  PolicyBlocked,
  CnameBlocked,
  RebindingBlocked,
  CacheUnavailable,
  UpstreamAuthFailed,
  FailClosed,
  BootstrapFailed,
  ProxyUnavailable,
  ConfigInvalid,
  PolicySignatureInvalid,
  BackupIntegrityFailed,
  OperationCancelled,
};

inline constexpr std::size_t kErrorKindCount = 19;

// Whether a kind carries one detail text (kinds 0, 1, 4, 6, 7, 8, 9, 13).
bool kind_has_text_detail(ErrorKind kind) noexcept;

class TarnDnsError {
 public:
  using Kind = ErrorKind;
  using Detail = std::variant<std::monostate, std::string, std::vector<std::string>>;

  // A kind without detail.
  explicit TarnDnsError(Kind kind) : kind_(kind) {}
  // A kind with one detail text.
  TarnDnsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // `ConfigInvalid` with its list of problems.
  TarnDnsError(Kind kind, std::vector<std::string> details) : kind_(kind), detail_(std::move(details)) {}

  Kind kind() const noexcept { return kind_; }
  std::string_view code() const noexcept;
  std::string_view display() const noexcept;

  // The one detail text, or empty when the kind carries none.
  std::string_view detail() const noexcept;
  // The list of a `ConfigInvalid`; empty for every other kind.
  const std::vector<std::string>& details() const noexcept;

  bool operator==(const TarnDnsError&) const = default;

 private:
  Kind kind_;
  Detail detail_;
};

std::string_view error_code(ErrorKind kind) noexcept;
std::string_view error_display(ErrorKind kind) noexcept;

}  // namespace tarndns::core

// Formats only the display text; width, fill and precision are ignored.
template <>
struct fmt::formatter<tarndns::core::TarnDnsError> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename FormatContext>
  auto format(const tarndns::core::TarnDnsError& e, FormatContext& ctx) const {
    auto text = e.display();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
