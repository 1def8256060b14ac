#pragma once
// The one check and canonical form for domain names. Every name that is
// compared, stored or matched anywhere in TarnDNS goes through here first.

#include <expected>
#include <string>
#include <string_view>

#include "tarndns/core/error.hpp"

namespace tarndns::core {

// Canonical form: trimmed of Unicode white space, trailing dots removed,
// lower-case ASCII, at most 253 bytes, labels of 1..63 bytes from a-z, 0-9,
// '-' and '_'. A failure is `QueryMalformed` with one of the texts
// "empty name", "name too long", "non-ASCII name; supply punycode",
// "invalid label length", "invalid label character".
// Stateless and safe to call from any number of threads.
std::expected<std::string, TarnDnsError> normalize_domain(std::string_view name);

// The same check, writing the canonical form into `out` (reusing its
// capacity) so that bulk loaders need no allocation per name. On failure
// `out` holds nothing useful.
std::expected<void, TarnDnsError> normalize_domain_into(std::string_view name, std::string& out);

// Unicode White_Space trimming of UTF-8 text (both ends; inner white space
// stays). Shared with the block-list reader so both agree on what white
// space is.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// Length in bytes of the White_Space character that starts `text`, or 0.
std::size_t leading_wide_space(std::string_view text) noexcept;  // non-ASCII lead byte only
inline std::size_t leading_unicode_space(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text.front());
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  return leading_wide_space(text);
}
// Length in bytes of the White_Space character that ends `text`, or 0.
std::size_t trailing_unicode_space(std::string_view text) noexcept;

inline constexpr std::size_t kMaxNameBytes = 253;
inline constexpr std::size_t kMaxLabelBytes = 63;

}  // namespace tarndns::core
