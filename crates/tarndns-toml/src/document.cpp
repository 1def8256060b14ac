/*
 * Printing and lookup for the TOML document tree. Item keeps its entries in a vector in insertion
 * order, with a private map from name to position beside it, so find is a map lookup while the
 * order stays as written. Positions rather than pointers keep the map right when an Item is copied
 * or moved.
 */
#include "tarndns/toml/document.hpp"

#include <cstdio>

namespace tarndns::toml {

std::string_view type_name(Type type) noexcept {
  switch (type) {
    case Type::String: return "string";
    case Type::Integer: return "integer";
    case Type::Float: return "float";
    case Type::Boolean: return "boolean";
    case Type::Datetime: return "datetime";
    case Type::Array: return "array";
    case Type::InlineTable: return "inline table";
    case Type::Table: return "table";
    case Type::ArrayOfTables: return "array of tables";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string Datetime::to_string() const {
  std::string out;
  char buf[48];
  if (date) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", date->year, date->month, date->day);
    out += buf;
  }
  if (time) {
    if (date) out += 'T';
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", time->hour, time->minute, time->second);
    out += buf;
    if (time->fraction_digits > 0) {
      // The nanosecond is printed as nine digits and only the written count is kept: 500000000
      // with 3 digits gives `.500`; counts above 9 are cut to 9.
      std::snprintf(buf, sizeof buf, "%09u", time->nanosecond);
      const int digits = time->fraction_digits > 9 ? 9 : time->fraction_digits;
      out += '.';
      out.append(buf, static_cast<std::size_t>(digits));
    }
  }
  if (offset) {
    if (offset->utc_z) {
      out += 'Z';
    } else {
      // -330 minutes prints as `-05:30`; a zero offset not written as Z prints `+00:00`.
      const int m = offset->minutes < 0 ? -offset->minutes : offset->minutes;
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset->minutes < 0 ? '-' : '+', m / 60, m % 60);
      out += buf;
    }
  }
  return out;
}

const Item* Item::find(std::string_view key) const noexcept {
  auto it = index_.find(key);
  // The pointer stays valid only until the next insert, which may move the vector's elements; an
  // Item that is no table has an empty index and gives nullptr.
  return it == index_.end() ? nullptr : &entries[it->second].value;
}

Item* Item::find(std::string_view key) noexcept {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries[it->second].value;
}

Item& Item::insert(Key key, Item value) {
  // emplace keeps an existing index, so a repeated name would be appended but never found; the
  // parser checks find before every insert.
  index_.emplace(key.name, entries.size());
  entries.push_back(Entry{std::move(key), std::move(value)});
  return entries.back().value;
}

Item Item::make_string(std::string value) {
  Item item;
  item.type = Type::String;
  item.string = std::move(value);
  return item;
}

Item Item::make_integer(std::int64_t value) {
  Item item;
  item.type = Type::Integer;
  item.integer = value;
  return item;
}

Item Item::make_float(double value) {
  Item item;
  item.type = Type::Float;
  item.floating = value;
  return item;
}

Item Item::make_boolean(bool value) {
  Item item;
  item.type = Type::Boolean;
  item.boolean = value;
  return item;
}

Item Item::make_table() { return Item{}; }

Item Item::make_array() {
  Item item;
  item.type = Type::Array;
  return item;
}

}  // namespace tarndns::toml
