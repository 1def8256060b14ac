// Field splitting and number reading for configured record values.

#include "localzone/value_fields.hpp"

namespace tarndns::policy::detail {
namespace {

// The code point starting at text[i] and its length in bytes. Bytes that do
// not start a valid sequence count as one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) noexcept {
  // cont(k) returns the six payload bits of the byte k places on, or -1 past the end or when that
  // byte is not a continuation byte.
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xc0) == 0x80 ? (b & 0x3f) : -1;
  };
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xe0) == 0xc0) {
    const int c1 = cont(1);
    // Example: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, a no-break space, so it splits fields.
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1f) << 6) | c1), 2};
  } else if ((b0 & 0xf0) == 0xe0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) return {static_cast<char32_t>(((b0 & 0x0f) << 12) | (c1 << 6) | c2), 3};
  } else if ((b0 & 0xf8) == 0xf0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0)
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  // A bad lead byte or a cut-off sequence becomes U+FFFD with length 1. It is not white space, so
  // the byte stays inside its field.
  return {0xfffd, 1};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  // The list covers tab through carriage return, space, NEL, no-break space and the Unicode space
  // separators.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, start = 0;
  bool in_field = false;
  while (i < text.size()) {
    const auto [c, len] = decode_at(text, i);
    if (is_white_space(c)) {
      // A field ends at the first byte of the white-space code point. len then skips a multi-byte
      // space whole.
      if (in_field) fields.push_back(text.substr(start, i - start));
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      start = i;
    }
    i += len;
  }
  // The last field runs to the end of the text.
  if (in_field) fields.push_back(text.substr(start));
  return fields;
}

// Example: "+8080" gives 8080. "65536" fails at its last digit. "", "+", "-1" and " 5" all fail.
std::optional<std::uint16_t> parse_u16(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check after every digit keeps value at most 65535 before the next multiply, so it stays
    // far below uint32 overflow: at most 655359.
    if (value > 0xffff) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tarndns::policy::detail
