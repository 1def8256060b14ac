// TOML writer: a fixed, compact layout of a document tree.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "lexical.hpp"
#include "tarndns/toml/parse.hpp"
#include "tarndns/toml/write.hpp"

namespace tarndns::toml {
namespace {

// Carries the key name of the offending value out of any depth of recursion to write_document,
// which turns it into the error result and drops the partial output.
struct NotUtf8 {
  std::string where;
};

void write_string(std::string& out, std::string_view s, std::string_view where) {
  if (detail::first_invalid_utf8(s)) throw NotUtf8{std::string(where)};
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_key(std::string& out, std::string_view key) {
  // An empty key cannot be bare, so it is written quoted as "". Any character that fails
  // is_bare_key_char also forces quoting.
  bool bare = !key.empty();
  for (char c : key) bare = bare && detail::is_bare_key_char(c);
  if (bare)
    out += key;
  else
    write_string(out, key, key);
}

// NaN is written without a sign. Infinities keep theirs.
void write_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, ec == std::errc() ? end : buf);
  // A result such as "1" from 1.0 gains ".0" so it reads back as a float. "1e+20" already has an
  // exponent and is left as it is.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  out += text;
}

// Plain means the value is written as `key = value` in the table body. Tables and non-empty arrays
// of tables need headers instead. An empty array of tables is written inline as [].
bool is_plain(const Item& item) {
  if (item.type == Type::Table) return false;
  if (item.type == Type::ArrayOfTables) return item.elements.empty();
  return true;
}

// Declared ahead because write_inline and write_dotted call each other.
void write_dotted(std::string& out, const Item& table, const std::string& prefix, bool lines, bool& first);

// `where` names the enclosing key for any UTF-8 error found in nested elements. Tables of either
// kind come out as `{ a = 1, b.c = 2 }`.
void write_inline(std::string& out, const Item& item, std::string_view where) {
  switch (item.type) {
    case Type::String: write_string(out, item.string, where); break;
    case Type::Integer: out += std::to_string(item.integer); break;
    case Type::Float: write_float(out, item.floating); break;
    case Type::Boolean: out += item.boolean ? "true" : "false"; break;
    case Type::Datetime: out += item.datetime.to_string(); break;
    case Type::Array:
    case Type::ArrayOfTables: {
      out += '[';
      for (std::size_t i = 0; i < item.elements.size(); ++i) {
        if (i) out += ", ";
        write_inline(out, item.elements[i], where);
      }
      out += ']';
      break;
    }
    case Type::InlineTable:
    case Type::Table: {
      if (item.entries.empty()) {
        out += "{}";
        break;
      }
      out += "{ ";
      bool first = true;
      write_dotted(out, item, "", false, first);
      out += " }";
      break;
    }
  }
}

// `prefix` + `key = value` for every entry of `table`, with the tables that
// dotted keys made (Type::Table) spelled out again as dotted keys rather
// than nested: nesting counts towards the reader's recursion limit, dotted
// keys do not. `lines`: one entry a line, else ", " between entries.
void write_dotted(std::string& out, const Item& table, const std::string& prefix, bool lines, bool& first) {
  // The key grows by one segment per level. For example, a table `a` holding table `b` with `c =
  // 1` yields `a.b.c = 1`. An empty sub-table falls through and is written as {}.
  for (const auto& entry : table.entries) {
    std::string key = prefix;
    write_key(key, entry.key.name);
    if (entry.value.type == Type::Table && !entry.value.entries.empty()) {
      write_dotted(out, entry.value, key + '.', lines, first);
      continue;
    }
    // `first` is shared across the recursion, so ", " goes only between emitted entries and never
    // before the first one.
    if (!first && !lines) out += ", ";
    first = false;
    out += key;
    out += " = ";
    write_inline(out, entry.value, entry.key.name);
    if (lines) out += '\n';
  }
}

void write_header(std::string& out, const std::string& path, bool array) {
  // A blank line separates each header from earlier output, but none is added at the document
  // start.
  if (!out.empty()) out += '\n';
  out += array ? "[[" : "[";
  out += path;
  out += array ? "]]\n" : "]\n";
}

// `keys`: how many keys `path` has. A header may have no more keys than a
// dotted key (fewer than the recursion limit); the tables below the deepest
// header that fits follow its plain values as dotted keys.
void write_table(std::string& out, const Item& table, const std::string& path, std::size_t keys) {
  // Child headers are used only while one more key still stays below kRecursionLimit. Otherwise
  // every entry goes into this body: non-empty tables become dotted lines, arrays of tables are
  // written inline, and empty tables are written as {}.
  const bool child_headers = keys + 1 < kRecursionLimit;
  for (const auto& entry : table.entries) {
    // Plain values must come before any header. Lines written after a header would belong to that
    // header's table.
    if (child_headers && !is_plain(entry.value)) continue;
    if (entry.value.type == Type::Table && !entry.value.entries.empty()) {
      std::string prefix;
      write_key(prefix, entry.key.name);
      bool first = true;
      write_dotted(out, entry.value, prefix + '.', true, first);
      continue;
    }
    write_key(out, entry.key.name);
    out += " = ";
    write_inline(out, entry.value, entry.key.name);
    out += '\n';
  }
  if (!child_headers) return;
  // Each table gets a [path] header. Each element of an array of tables gets its own [[path]]
  // header, so two elements under `servers` give two [[servers]] sections.
  for (const auto& entry : table.entries) {
    if (is_plain(entry.value)) continue;
    std::string child = path;
    if (!child.empty()) child += '.';
    write_key(child, entry.key.name);
    if (entry.value.type == Type::Table) {
      write_header(out, child, false);
      write_table(out, entry.value, child, keys + 1);
    } else {
      for (const auto& element : entry.value.elements) {
        write_header(out, child, true);
        write_table(out, element, child, keys + 1);
      }
    }
  }
}

}  // namespace

// The walk starts at the root with an empty path and zero keys.
std::expected<std::string, std::string> write_document(const Item& root) {
  try {
    std::string out;
    write_table(out, root, "", 0);
    return out;
  } catch (const NotUtf8& e) {
    return std::unexpected("value of `" + e.where + "` is not valid UTF-8");
  }
}

}  // namespace tarndns::toml
