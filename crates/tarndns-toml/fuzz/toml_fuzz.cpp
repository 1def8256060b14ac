// Any text as TOML: a document the reader accepts must be written, and what
// the writer produces must read back as the same document (same keys and
// values; entry order may change where the layout moves plain values ahead
// of sub-tables).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarndns/toml/parse.hpp"
#include "tarndns/toml/write.hpp"

namespace {

using tarndns::toml::Item;
using tarndns::toml::Type;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "toml_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool same_float(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// The kind of value as TOML's data model has it: a table is a table and an
// array an array, however it was written (a dotted key inside an inline
// table, say, or an empty array of tables written as `[]`).
int kind(Type type) {
  switch (type) {
    case Type::Table:
    case Type::InlineTable: return 100;
    case Type::Array:
    case Type::ArrayOfTables: return 101;
    default: return static_cast<int>(type);
  }
}

// Whether two trees hold the same data; `where` collects the key path of
// the first difference.
bool same(const Item& a, const Item& b, std::string& where) {
  if (kind(a.type) != kind(b.type)) return false;
  switch (a.type) {
    case Type::String: return a.string == b.string;
    case Type::Integer: return a.integer == b.integer;
    case Type::Float: return same_float(a.floating, b.floating);
    case Type::Boolean: return a.boolean == b.boolean;
    case Type::Datetime: return a.datetime == b.datetime;
    case Type::Array:
    case Type::ArrayOfTables:
      if (a.elements.size() != b.elements.size()) return false;
      for (std::size_t i = 0; i < a.elements.size(); ++i) {
        if (!same(a.elements[i], b.elements[i], where)) {
          where = "[" + std::to_string(i) + "]" + where;
          return false;
        }
      }
      return true;
    case Type::Table:
    case Type::InlineTable:
      if (a.entries.size() != b.entries.size()) return false;
      for (const auto& entry : a.entries) {
        const Item* other = b.find(entry.key.name);
        if (!other || !same(entry.value, *other, where)) {
          where = "." + entry.key.name + where;
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto document = tarndns::toml::parse(text);
  if (!document) {
    // The error is shown to users: rendering it must work for any position.
    if (document.error().span.end > size || document.error().span.start > document.error().span.end)
      fail("error span outside the text");
    (void)tarndns::toml::render_error(text, document.error().span, document.error().message);
    return 0;
  }

  auto written = tarndns::toml::write_document(*document);
  if (!written) fail("an accepted document cannot be written", written.error());
  auto again = tarndns::toml::parse(*written);
  if (!again) fail("the written document is refused", *written + "\n--- " + again.error().message);
  std::string where;
  if (!same(*document, *again, where))
    fail("the written document reads back differently", where + "\n" + *written);
  return 0;
}
