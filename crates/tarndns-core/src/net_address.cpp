/*
 * Parses and prints IP and socket addresses. A Cursor walks the text and each reader either
 * consumes its piece or restores the position, so callers can try IPv4 first and then IPv6;
 * whole() then demands that the entire text was used. IPv6 is read as groups before and after an
 * optional "::", with an optional trailing dotted IPv4 part, and printed as compressed lower-case
 * hex. SocketAddr accepts "a.b.c.d:port" or "[v6%scope]:port".
 */
#include "tarndns/core/net_address.hpp"

#include <cstdio>

namespace tarndns::core {
namespace {

// A cursor over the text; every reader either consumes what it read or
// leaves the position where it was.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return at_end() ? '\0' : text[pos]; }
  bool eat(char c) {
    // The at_end test stops eat('\0') from succeeding at the end, where peek also returns '\0'.
    if (peek() != c || at_end()) return false;
    ++pos;
    return true;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unsigned decimal number of at most `limit`; leading zeros allowed.
std::optional<std::uint64_t> read_decimal(Cursor& c, std::uint64_t limit) {
  const std::size_t start = c.pos;
  std::uint64_t value = 0;
  while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(c.peek() - '0');
    // Checked per digit, so input over the limit such as "65536" rewinds and fails instead of
    // wrapping.
    if (value > limit) {
      c.pos = start;
      return std::nullopt;
    }
    ++c.pos;
  }
  if (c.pos == start) return std::nullopt;
  return value;
}

// One IPv4 octet: 1 to 3 digits, no leading zero, at most 255.
std::optional<std::uint8_t> read_octet(Cursor& c) {
  const std::size_t start = c.pos;
  unsigned value = 0;
  std::size_t digits = 0;
  // Reading stops after three digits, so "1234" reads 123 and read_ipv4 then fails on the missing
  // dot.
  while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9' && digits < 3) {
    value = value * 10 + static_cast<unsigned>(c.peek() - '0');
    ++digits;
    ++c.pos;
  }
  // "0" alone is allowed but "01" or "007" is rejected.
  const bool leading_zero = digits > 1 && c.text[start] == '0';
  if (digits == 0 || value > 255 || leading_zero) {
    c.pos = start;
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<std::array<std::uint8_t, 4>> read_ipv4(Cursor& c) {
  const std::size_t start = c.pos;
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0 && !c.eat('.')) {
      c.pos = start;
      return std::nullopt;
    }
    auto octet = read_octet(c);
    if (!octet) {
      c.pos = start;
      return std::nullopt;
    }
    out[i] = *octet;
  }
  return out;
}

// Reads up to `limit` 16-bit groups separated by ':'; the last one may be a
// dotted IPv4 address worth two groups. Returns the count and whether an
// IPv4 part ended the run.
std::pair<std::size_t, bool> read_groups(Cursor& c, std::uint16_t* groups, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    const std::size_t before = c.pos;
    // A missing separator ends the run normally; the caller decides whether "::" or the end
    // follows.
    if (i > 0 && !c.eat(':')) return {i, false};
    // A trailing IPv4 part needs room for two groups.
    if (i + 1 < limit) {
      const std::size_t v4_start = c.pos;
      if (auto v4 = read_ipv4(c)) {
        groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
        groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
        return {i + 2, true};
      }
      c.pos = v4_start;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (digits < 4 && !c.at_end() && hex_value(c.peek()) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(c.peek()));
      ++digits;
      ++c.pos;
    }
    if (digits == 0) {
      // With no hex digits, the ':' eaten above is given back, so the caller can still read a
      // following "::".
      c.pos = before;
      return {i, false};
    }
    groups[i] = static_cast<std::uint16_t>(value);
  }
  return {limit, false};
}

std::optional<std::array<std::uint8_t, 16>> read_ipv6(Cursor& c) {
  const std::size_t start = c.pos;
  std::uint16_t head[8] = {};
  std::uint16_t tail[8] = {};
  auto fail = [&]() -> std::optional<std::array<std::uint8_t, 16>> {
    c.pos = start;
    return std::nullopt;
  };
  auto pack = [](const std::uint16_t* g) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
      out[2 * i] = static_cast<std::uint8_t>(g[i] >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(g[i] & 0xff);
    }
    return out;
  };

  auto [head_size, head_ipv4] = read_groups(c, head, 8);
  // Eight groups with no "::"; any text left over makes whole() fail.
  if (head_size == 8) return pack(head);
  // A dotted IPv4 part must end the address, so one before "::" is rejected.
  if (head_ipv4) return fail();
  // "::" stands for one or more zero groups.
  if (!c.eat(':') || !c.eat(':')) return fail();
  // "::" zeroes at least one group, so the tail gets at most 8 - head - 1 slots; e.g. "1::2"
  // leaves 6 slots and yields groups 1,0,0,0,0,0,0,2.
  const std::size_t limit = 8 - (head_size + 1);
  std::size_t tail_size = 0;
  if (limit > 0) tail_size = read_groups(c, tail, limit).first;
  std::uint16_t all[8] = {};
  for (std::size_t i = 0; i < head_size; ++i) all[i] = head[i];
  // Tail groups are right-aligned; the gap between head and tail stays zero.
  for (std::size_t i = 0; i < tail_size; ++i) all[8 - tail_size + i] = tail[i];
  return pack(all);
}

template <typename T, typename F>
std::optional<T> whole(std::string_view text, F read) {
  Cursor c{text};
  auto value = read(c);
  if (!value || !c.at_end()) return std::nullopt;
  return value;
}

std::string ipv4_text(const std::uint8_t* o) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  return buf;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& b) {
  std::uint16_t g[8];
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  bool mapped = true;
  for (std::size_t i = 0; i < 5; ++i) mapped = mapped && g[i] == 0;
  mapped = mapped && g[5] == 0xffff;
  // An address of five zero groups then 0xffff prints with a dotted tail, e.g. ::ffff:10.0.0.1.
  if (mapped) return "::ffff:" + ipv4_text(b.data() + 12);

  // The longest run of two or more zero groups (the first of equals).
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater keeps the first of equally long runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group prints as "0", never as "::".
  if (best_len < 2) best_start = 8;

  std::string out;
  char buf[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; e.g. 2001:db8:0:0:0:0:0:1 prints as 2001:db8::1 and all zeros
      // as "::".
      i += best_len - 1;
      continue;
    }
    // Adds a colon between groups, but not right after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

}  // namespace

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& octets) noexcept {
  IpAddr ip;
  ip.family = Family::V4;
  for (std::size_t i = 0; i < 4; ++i) ip.bytes[i] = octets[i];
  return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& octets) noexcept {
  IpAddr ip;
  ip.family = Family::V6;
  ip.bytes = octets;
  return ip;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept {
  return whole<std::array<std::uint8_t, 4>>(text, read_ipv4);
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) noexcept {
  return whole<std::array<std::uint8_t, 16>>(text, read_ipv6);
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) noexcept {
  if (auto v4 = parse_ipv4(text)) return IpAddr::v4(*v4);
  if (auto v6 = parse_ipv6(text)) return IpAddr::v6(*v6);
  return std::nullopt;
}

bool IpAddr::is_loopback() const noexcept {
  // Any 127.x.x.x counts for V4; for V6 only ::1, fifteen zero bytes followed by 1.
  if (is_v4()) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::array<std::uint8_t, 4> IpAddr::v4_octets() const noexcept {
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

std::string IpAddr::to_string() const { return is_v4() ? ipv4_text(bytes.data()) : ipv6_text(bytes); }

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) noexcept {
  {
    Cursor c{text};
    // Tried first; on failure a fresh cursor starts over for the bracketed IPv6 form.
    if (auto v4 = read_ipv4(c); v4 && c.eat(':')) {
      auto port = read_decimal(c, 65535);
      if (port && c.at_end()) return SocketAddr{IpAddr::v4(*v4), static_cast<std::uint16_t>(*port), 0};
    }
  }
  Cursor c{text};
  if (!c.eat('[')) return std::nullopt;
  auto v6 = read_ipv6(c);
  if (!v6) return std::nullopt;
  std::uint32_t scope = 0;
  // The scope is decimal only and at most 0xffffffff; an interface name fails the parse.
  if (c.eat('%')) {
    auto id = read_decimal(c, 0xffffffffu);
    if (!id) return std::nullopt;
    scope = static_cast<std::uint32_t>(*id);
  }
  if (!c.eat(']') || !c.eat(':')) return std::nullopt;
  auto port = read_decimal(c, 65535);
  if (!port || !c.at_end()) return std::nullopt;
  return SocketAddr{IpAddr::v6(*v6), static_cast<std::uint16_t>(*port), scope};
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  std::string out = "[" + ip.to_string();
  // A zero scope is omitted, so "[::1%0]:53" prints back as "[::1]:53".
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

}  // namespace tarndns::core
