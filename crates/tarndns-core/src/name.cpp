/*
 * Normalizes domain names and detects Unicode white space: text is trimmed of ASCII and multi-byte
 * UTF-8 white space, trailing dots are removed, and the rest must be ASCII labels of allowed
 * characters, returned in lower case. Each failure becomes a QueryMalformed error with a short
 * reason. normalize_domain wraps normalize_domain_into, which writes into a caller-supplied
 * string.
 */
#include "tarndns/core/name.hpp"

#include <array>

namespace tarndns::core {
namespace {

// The multi-byte White_Space characters in UTF-8: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 18> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

constexpr bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Only lower-case letters are listed because the caller lower-cases each byte before testing it.
constexpr bool is_label_char(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

TarnDnsError malformed(const char* why) { return TarnDnsError(ErrorKind::QueryMalformed, std::string(why)); }

}  // namespace

// Returns the byte width of a multi-byte white space character at the start, or 0; ASCII white
// space is not matched here.
std::size_t leading_wide_space(std::string_view text) noexcept {
  for (std::string_view s : kWideSpaces)
    if (text.starts_with(s)) return s.size();
  if (text.starts_with(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

std::size_t trailing_unicode_space(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text.back());
  // An ASCII last byte cannot end a multi-byte sequence, so only the ASCII test applies to it.
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  for (std::string_view s : kWideSpaces)
    if (text.ends_with(s)) return s.size();
  if (text.ends_with(kIdeographicSpace)) return kIdeographicSpace.size();
  return 0;
}

// Whole characters are removed from both ends until none remain, e.g. a tab, a no-break space and
// "a.b" followed by a space leave "a.b".
std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (std::size_t n = leading_unicode_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_unicode_space(text)) text.remove_suffix(n);
  return text;
}

std::expected<std::string, TarnDnsError> normalize_domain(std::string_view name) {
  std::string out;
  if (auto ok = normalize_domain_into(name, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, TarnDnsError> normalize_domain_into(std::string_view name, std::string& out) {
  // Every check up to the ASCII test works on the borrowed input; the one
  // copy is the result.
  std::string_view text = trim_unicode_space(name);
  // Every trailing dot is stripped, so "example.com.." becomes "example.com"; a name of only dots
  // ends empty and is rejected.
  for (;;) {
    if (text.empty()) return std::unexpected(malformed("empty name"));
    if (text.back() != '.') break;
    text.remove_suffix(1);
  }
  // The length bound applies after trimming and dot stripping.
  if (text.size() > kMaxNameBytes) return std::unexpected(malformed("name too long"));
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80)
      return std::unexpected(malformed("non-ASCII name; supply punycode"));

  // One pass lower-cases the copy and checks the labels from left to right:
  // for each label its length first, then its characters.
  out.resize(text.size());
  char* dst = out.data();
  std::size_t label_start = 0;
  bool bad_char = false;
  // i runs one past the end so the last label is closed by the same branch as the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      const std::size_t len = i - label_start;
      if (len == 0 || len > kMaxLabelBytes) return std::unexpected(malformed("invalid label length"));
      // Per label the length check runs first, so a label both too long and holding a bad
      // character is reported as a length error.
      if (bad_char) return std::unexpected(malformed("invalid label character"));
      if (i < text.size()) dst[i] = '.';
      label_start = i + 1;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // Underscore is accepted next to letters, digits and hyphen; the result is remembered and
    // reported when the label closes.
    bad_char |= !is_label_char(c);
    dst[i] = static_cast<char>(c);
  }
  return {};
}

}  // namespace tarndns::core
