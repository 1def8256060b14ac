/*
 * Holds a domain name in uncompressed wire form, root label included, with `size_` counting every
 * byte. Names of up to kInlineWire bytes live in `inline_`; longer ones live in a
 * kMaxNameWire-byte heap block, and a null `heap_` marks the inline form. `assign` is the one
 * place that chooses storage, and construction from bytes, copying and the text and wire factories
 * all go through it. `from_text` parses presentation form with `\c` and `\DDD` escapes, and
 * `to_text` writes it back with the same escapes. Equality ignores ASCII case.
 */
#include "tarndns/dns/name.hpp"

#include <algorithm>
#include <cstring>

#include "wire.hpp"

namespace tarndns::dns {

namespace {

// These characters delimit or quote in presentation form, so a label byte equal to one of them is
// written behind a backslash, and `from_text` then reads it back as plain label data.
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

// Bytes outside printable ASCII become `\DDD` with exactly three decimal digits. For example, byte
// 7 gives `\007` and byte 200 gives `\200`, the form that `from_text`'s digit branch reads back.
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

Name::Name() noexcept = default;

Name::Name(std::span<const std::uint8_t> wire) { assign(wire); }

Name::Name(const Name& other) { assign(other.wire()); }

// An inline name is moved as the whole fixed buffer: a copy of constant size
// is a few register moves, where one of the name's own length is a call.
Name::Name(Name&& other) noexcept : heap_(other.heap_), size_(other.size_) {
  if (heap_ == nullptr) std::memcpy(inline_, other.inline_, kInlineWire);
  other.heap_ = nullptr;
  // The source is left as the root name, a single zero octet held inline, so it stays a valid Name
  // and its destructor frees nothing.
  other.size_ = 1;
  other.inline_[0] = 0;
}

Name& Name::operator=(const Name& other) {
  if (this != &other) assign(other.wire());
  return *this;
}

Name& Name::operator=(Name&& other) noexcept {
  if (this == &other) return *this;
  // The current heap block, if any, must be freed before `heap_` takes over the other's pointer,
  // or it would leak.
  delete[] heap_;
  heap_ = other.heap_;
  size_ = other.size_;
  if (heap_ == nullptr) std::memcpy(inline_, other.inline_, kInlineWire);
  other.heap_ = nullptr;
  other.size_ = 1;
  other.inline_[0] = 0;
  return *this;
}

Name::~Name() { delete[] heap_; }

// The cast of the size to uint8_t keeps the length only for names of at most 255 bytes, which
// `from_text` and `from_wire` both enforce before they get here.
void Name::assign(std::span<const std::uint8_t> wire) {
  std::uint8_t* target = inline_;
  if (wire.size() > kInlineWire) {
    // Room for any name, so a later long name reuses the block.
    if (heap_ == nullptr) heap_ = new std::uint8_t[wire::kMaxNameWire];
    target = heap_;
  } else {
    // A name that now fits inline releases any heap block, which keeps the rule that a null
    // `heap_` means inline storage. The move operations depend on that rule.
    delete[] heap_;
    heap_ = nullptr;
  }
  std::memcpy(target, wire.data(), wire.size());
  size_ = static_cast<std::uint8_t>(wire.size());
}

std::expected<Name, DnsError> Name::from_text(std::string_view text) {
  if (text.empty()) return std::unexpected(DnsError{"empty name"});
  if (text == ".") return Name();
  std::vector<std::uint8_t> wire;
  // Each text character yields at most one wire byte, and two more bytes are needed for the first
  // length octet and the root label.
  wire.reserve(text.size() + 2);
  std::size_t label_start = 0;  // index of the current label's length octet
  wire.push_back(0);
  // Writes the finished label's length into the placeholder octet at `label_start`. An empty label
  // returns false, so "a..b" and ".a" are refused.
  auto close_label = [&]() -> bool {
    const std::size_t length = wire.size() - label_start - 1;
    if (length == 0) return false;
    wire[label_start] = static_cast<std::uint8_t>(length);
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Tracing "a.b": the wire grows from [0] to [0,a]. The dot closes that label as [1,a] and
    // opens [1,a,0]. Then 'b' makes [1,a,0,b], and the close after the loop gives [1,a,1,b,0].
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
      // `\DDD` needs exactly three digits, so `\25` at the end of the text is refused, and `\256`
      // passes here but is refused just below.
      if (i + 3 >= text.size() || !is_digit(text[i + 2]) || !is_digit(text[i + 3]))
        return std::unexpected(DnsError{"short \\DDD escape in name"});
      const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      if (value > 255) return std::unexpected(DnsError{"\\DDD escape above 255 in name"});
      wire.push_back(static_cast<std::uint8_t>(value));
      i += 4;
    }
    // Both limits are checked after every byte. The second leaves room for the root label still to
    // come, so a name can never exceed 255 wire bytes.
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
  return Name(std::span<const std::uint8_t>(wire));
}

// The span must be exactly one uncompressed name. Trailing bytes, compression pointers and missing
// root labels all make the lengths differ or give 0.
std::expected<Name, DnsError> Name::from_wire(std::span<const std::uint8_t> wire) {
  const std::size_t length = wire::uncompressed_name_length(wire);
  if (length == 0 || length != wire.size())
    return std::unexpected(DnsError{"not one uncompressed wire-form name"});
  return Name(wire);
}

std::size_t Name::label_count() const noexcept {
  const std::uint8_t* w = data();
  std::size_t count = 0;
  // Follows each length octet to the next until the root label. This relies on the stored name
  // being well formed, which the factories ensure.
  for (std::size_t pos = 0; w[pos] != 0; pos += 1 + w[pos]) ++count;
  return count;
}

std::size_t Name::label_bytes() const noexcept { return size_ - 1 - label_count(); }

// The views point into this Name's own storage, so they stay valid only while the Name lives
// unchanged.
std::vector<std::string_view> Name::labels() const {
  const std::uint8_t* w = data();
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; w[pos] != 0; pos += 1 + w[pos])
    out.emplace_back(reinterpret_cast<const char*>(&w[pos + 1]), w[pos]);
  return out;
}

std::string Name::to_text() const {
  // The root name has no labels, so it is special-cased to "." instead of rendering as a lone dot
  // after empty text.
  if (is_root()) return ".";
  std::string out = to_text_relative();
  out.push_back('.');
  return out;
}

// Labels are joined with dots and no trailing dot, so the root name gives an empty string.
std::string Name::to_text_relative() const {
  const auto w = wire();
  std::string out;
  out.reserve(w.size());
  for (std::size_t pos = 0; w[pos] != 0; pos += 1 + w[pos]) {
    if (pos != 0) out.push_back('.');
    append_label_text(out, w.subspan(pos + 1, w[pos]));
  }
  return out;
}

Name Name::to_lower() const {
  Name lowered(*this);
  std::uint8_t* w = lowered.data();
  // Every wire byte is passed through `ascii_lower`, length octets included. Only the bytes A to Z
  // change.
  std::transform(w, w + size_, w, wire::ascii_lower);
  return lowered;
}

bool operator==(const Name& a, const Name& b) noexcept {
  // Names of different wire length can never be equal, so the byte loop runs only on equal sizes.
  if (a.size_ != b.size_) return false;
  const std::uint8_t* x = a.data();
  const std::uint8_t* y = b.data();
  // Length octets are at most 63, below 'A', so lowering them changes nothing.
  for (std::size_t i = 0; i < a.size_; ++i)
    if (wire::ascii_lower(x[i]) != wire::ascii_lower(y[i])) return false;
  return true;
}

}  // namespace tarndns::dns
