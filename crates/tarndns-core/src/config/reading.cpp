// The typed mapping from a TOML document onto `Config`: strict, all or
// nothing, the first problem met in text order wins.
#include "reading.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "schema.hpp"
#include "tarndns/core/quote.hpp"
#include "tarndns/toml/parse.hpp"

namespace tarndns::core::config_detail {
namespace {

using toml::Item;
using toml::Span;
using toml::Type;

// Thrown inside the mapping only; `read_toml` renders it.
struct MapFailure {
  std::string message;
  Span span;
};

[[noreturn]] void fail(Span at, std::string message) { throw MapFailure{std::move(message), at}; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string_view>& v) {
  if (v.size() == 1) return "`" + std::string(v[0]) + "`";
  if (v.size() == 2) return "`" + std::string(v[0]) + "` or `" + std::string(v[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(v[i]) + "`";
  }
  return out;
}

// How a value found in the wrong place is named in messages.
std::string describe(const Item& item) {
  switch (item.type) {
    case Type::String: return "string " + core::quoted(item.string);
    case Type::Integer: return "integer `" + std::to_string(item.integer) + "`";
    case Type::Float: return "floating point `" + describe_float(item.floating) + "`";
    case Type::Boolean: return std::string("boolean `") + (item.boolean ? "true" : "false") + "`";
    case Type::Datetime:
    case Type::InlineTable:
    case Type::Table: return "map";
    case Type::Array:
    case Type::ArrayOfTables: return "sequence";
  }
  return "map";
}

[[noreturn]] void invalid_type(const Item& item, Span at, std::string_view expected) {
  fail(at, "invalid type: " + describe(item) + ", expected " + std::string(expected));
}

// Where an item stands: its own text, else the key it sits under.
Span where(const Item& item, Span fallback) { return item.span.value_or(fallback); }

// ---- plain values -----------------------------------------------------------
//
// One `read` per kind of the schema, each refusing a value of another kind
// with the kind's expectation text.

std::string read(Text, const Item& v, Span at) {
  if (v.type != Type::String) invalid_type(v, at, "a string");
  return v.string;
}

std::string read(Path, const Item& v, Span at) {
  if (v.type != Type::String) invalid_type(v, at, "path string");
  return v.string;
}

bool read(Flag, const Item& v, Span at) {
  if (v.type != Type::Boolean) invalid_type(v, at, "a boolean");
  return v.boolean;
}

template <typename T>
T read_unsigned(const Item& v, Span at, std::string_view expected) {
  if (v.type != Type::Integer) invalid_type(v, at, expected);
  if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > std::numeric_limits<T>::max())
    fail(at, "invalid value: integer `" + std::to_string(v.integer) + "`, expected " + std::string(expected));
  return static_cast<T>(v.integer);
}

std::uint16_t read(U16, const Item& v, Span at) { return read_unsigned<std::uint16_t>(v, at, "u16"); }
std::uint32_t read(U32, const Item& v, Span at) { return read_unsigned<std::uint32_t>(v, at, "u32"); }
std::uint64_t read(U64, const Item& v, Span at) { return read_unsigned<std::uint64_t>(v, at, "u64"); }
std::size_t read(Usize, const Item& v, Span at) { return read_unsigned<std::size_t>(v, at, "usize"); }

SocketAddr read(SocketAddress, const Item& v, Span at) {
  if (v.type != Type::String) invalid_type(v, at, "socket address");
  auto addr = SocketAddr::parse(v.string);
  if (!addr) fail(at, "invalid socket address syntax");
  return *addr;
}

IpAddr read(IpAddress, const Item& v, Span at) {
  if (v.type != Type::String) invalid_type(v, at, "IP address");
  auto ip = IpAddr::parse(v.string);
  if (!ip) fail(at, "invalid IP address syntax");
  return *ip;
}

// The kinds that hold other kinds call each other.
template <typename E>
E read(Choice<E>, const Item& v, Span at);
template <typename S>
S read(Section<S>, const Item& v, Span at);

template <typename Element>
typename List<Element>::type read(List<Element>, const Item& v, Span at) {
  if (!v.is_array()) invalid_type(v, at, "a sequence");
  typename List<Element>::type out;
  out.reserve(v.elements.size());
  for (const Item& e : v.elements) out.push_back(read(Element{}, e, where(e, at)));
  return out;
}

// ---- enumerations -----------------------------------------------------------

// The enumeration's configuration names in declared order.
template <typename E>
std::vector<std::string_view> choice_names() {
  std::vector<std::string_view> names;
  for (std::uint8_t i = 0; !config_name(static_cast<E>(i)).empty(); ++i)
    names.push_back(config_name(static_cast<E>(i)));
  return names;
}

// Given as its name, or as a table whose one key is the name over an empty
// value.
template <typename E>
E read(Choice<E>, const Item& v, Span at) {
  const auto names = choice_names<E>();
  auto lookup = [&](const std::string& name, Span name_at) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<E>(i);
    fail(name_at, "unknown variant `" + name + "`, expected " + name_list(names));
  };
  if (v.type == Type::String) return lookup(v.string, at);
  if (v.is_table()) {
    if (v.entries.empty()) fail(at, "wanted exactly 1 element, found 0 elements");
    if (v.entries.size() > 1) fail(at, "wanted exactly 1 element, more than 1 element");
    const auto& entry = v.entries.front();
    const E value = lookup(entry.key.name, entry.key.span.value_or(at));
    const Item& inner = entry.value;
    const Span inner_at = where(inner, entry.key.span.value_or(at));
    if (inner.is_table()) {
      if (!inner.entries.empty()) fail(inner_at, "expected empty table");
    } else if (inner.is_array()) {
      if (!inner.elements.empty()) fail(inner_at, "expected empty array");
    } else {
      fail(inner_at, "expected table, found " + std::string(toml::type_name(inner.type)));
    }
    return value;
  }
  fail(at, "wanted string or table");
}

// ---- sections and entries ---------------------------------------------------

template <typename S>
std::string describe_section() {
  return "struct " + std::string(Schema<S>::type_name);
}

template <typename S, typename K>
void read_key(S& out, const K& key, const Item& v, Span at) {
  out.*key.member = read(typename K::kind{}, v, at);
}

// Keys by name, in the order of the text; then the first required key that
// was not given, in declared order.
template <typename S>
void read_table(S& out, const Item& v, Span at) {
  std::array<bool, key_count<S>> seen{};
  for (const auto& entry : v.entries) {
    const Span key_at = entry.key.span.value_or(at);
    bool known = false;
    for_each_key<S>([&](std::size_t i, const auto& key) {
      if (key.name != entry.key.name) return;
      known = seen[i] = true;
      read_key(out, key, entry.value, where(entry.value, key_at));
    });
    if (!known) fail(key_at, "unknown field `" + entry.key.name + "`, expected " + name_list(key_names<S>()));
  }
  for_each_key<S>([&](std::size_t i, const auto& key) {
    if (key.required() && !seen[i]) fail(at, "missing field `" + std::string(key.name) + "`");
  });
}

// Elements in declared key order; the rest keep their defaults, except that
// a required or optional key must be reached (an optional one is set only
// when given).
template <typename S>
void read_positional(S& out, const Item& v, Span at) {
  const std::size_t given = v.elements.size();
  for_each_key<S>([&](std::size_t i, const auto& key) {
    if (i < given) read_key(out, key, v.elements[i], where(v.elements[i], at));
  });
  for_each_key<S>([&](std::size_t i, const auto& key) {
    if (i >= given && (key.required() || key.optional))
      fail(at, "invalid length " + std::to_string(i) + ", expected " + describe_section<S>() + " with " +
                   std::to_string(key_count<S>) + " elements");
  });
}

// A section or entry given as a table, as an array (positionally), or
// refused as any other kind.
template <typename S>
S read(Section<S>, const Item& v, Span at) {
  S out;
  if (v.is_table()) {
    read_table(out, v, at);
  } else if (v.is_array()) {
    read_positional(out, v, at);
  } else if (v.type == Type::Datetime) {
    fail(at, "unknown field `$__toml_private_datetime`, expected " + name_list(key_names<S>()));
  } else {
    invalid_type(v, at, describe_section<S>());
  }
  return out;
}

}  // namespace

std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits that read back, from the scientific form, then laid
  // out in plain notation (zeros padded, never an exponent).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::expected<Config, std::string> read_toml(std::string_view text) {
  auto document = toml::parse(text);
  if (!document)
    return std::unexpected(toml::render_error(text, document.error().span, document.error().message));
  try {
    return read(Section<Config>{}, *document, Span{0, 0});
  } catch (const MapFailure& f) {
    return std::unexpected(toml::render_error(text, f.span, f.message));
  }
}

}  // namespace tarndns::core::config_detail
