#include "tarndns/dns/name.hpp"

#include <algorithm>

#include "wire.hpp"

namespace tarndns::dns {

namespace {

bool needs_escape(unsigned char c) noexcept {
  switch (c) {
    case '.':
    case '\\':
    case '"':
    case '(':
    case ')':
    case ';':
    case '@':
    case '$':
    case ' ': return true;
    default: return false;
  }
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

void append_label_text(std::string& out, std::span<const std::uint8_t> label) {
  for (const std::uint8_t c : label) {
    if (c < 0x20 || c > 0x7E) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + (c / 10) % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      if (needs_escape(c)) out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

Name::Name() : wire_{0} {}

std::expected<Name, DnsError> Name::from_text(std::string_view text) {
  if (text.empty()) return std::unexpected(DnsError{"empty name"});
  if (text == ".") return Name();
  std::vector<std::uint8_t> wire;
  wire.reserve(text.size() + 2);
  std::size_t label_start = 0;  // index of the current label's length octet
  wire.push_back(0);
  auto close_label = [&]() -> bool {
    const std::size_t length = wire.size() - label_start - 1;
    if (length == 0) return false;
    wire[label_start] = static_cast<std::uint8_t>(length);
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '.') {
      if (!close_label()) return std::unexpected(DnsError{"empty label in name"});
      label_start = wire.size();
      wire.push_back(0);
      ++i;
      continue;
    }
    if (c != '\\') {
      wire.push_back(static_cast<std::uint8_t>(c));
      ++i;
    } else if (i + 1 >= text.size()) {
      return std::unexpected(DnsError{"dangling escape in name"});
    } else if (!is_digit(text[i + 1])) {
      wire.push_back(static_cast<std::uint8_t>(text[i + 1]));
      i += 2;
    } else {
      if (i + 3 >= text.size() || !is_digit(text[i + 2]) || !is_digit(text[i + 3]))
        return std::unexpected(DnsError{"short \\DDD escape in name"});
      const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      if (value > 255) return std::unexpected(DnsError{"\\DDD escape above 255 in name"});
      wire.push_back(static_cast<std::uint8_t>(value));
      i += 4;
    }
    if (wire.size() - label_start - 1 > wire::kMaxLabel)
      return std::unexpected(DnsError{"label longer than 63 bytes"});
    if (wire.size() + 1 > wire::kMaxNameWire) return std::unexpected(DnsError{"name longer than 255 bytes"});
  }
  // A name written without its trailing dot leaves the last label open; a
  // trailing dot leaves an empty one, which becomes the root label.
  if (wire.size() - label_start - 1 > 0) {
    close_label();
    wire.push_back(0);
  }
  return Name(std::move(wire));
}

std::expected<Name, DnsError> Name::from_wire(std::span<const std::uint8_t> wire) {
  const std::size_t length = wire::uncompressed_name_length(wire);
  if (length == 0 || length != wire.size())
    return std::unexpected(DnsError{"not one uncompressed wire-form name"});
  return Name(std::vector<std::uint8_t>(wire.begin(), wire.end()));
}

std::size_t Name::label_count() const noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; wire_[pos] != 0; pos += 1 + wire_[pos]) ++count;
  return count;
}

std::size_t Name::label_bytes() const noexcept { return wire_.size() - 1 - label_count(); }

std::vector<std::string_view> Name::labels() const {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; wire_[pos] != 0; pos += 1 + wire_[pos])
    out.emplace_back(reinterpret_cast<const char*>(&wire_[pos + 1]), wire_[pos]);
  return out;
}

std::string Name::to_text() const {
  if (is_root()) return ".";
  std::string out = to_text_relative();
  out.push_back('.');
  return out;
}

std::string Name::to_text_relative() const {
  std::string out;
  out.reserve(wire_.size());
  for (std::size_t pos = 0; wire_[pos] != 0; pos += 1 + wire_[pos]) {
    if (pos != 0) out.push_back('.');
    append_label_text(out, std::span<const std::uint8_t>(wire_).subspan(pos + 1, wire_[pos]));
  }
  return out;
}

Name Name::to_lower() const {
  std::vector<std::uint8_t> lowered(wire_.size());
  std::transform(wire_.begin(), wire_.end(), lowered.begin(), wire::ascii_lower);
  return Name(std::move(lowered));
}

bool operator==(const Name& a, const Name& b) noexcept {
  if (a.wire_.size() != b.wire_.size()) return false;
  // Length octets are at most 63, below 'A', so lowering them changes nothing.
  for (std::size_t i = 0; i < a.wire_.size(); ++i)
    if (wire::ascii_lower(a.wire_[i]) != wire::ascii_lower(b.wire_[i])) return false;
  return true;
}

}  // namespace tarndns::dns
