#pragma once
// The document tree of a TOML 1.0 text: tables keep their entries in the
// order their keys first appear, and keys, values, arrays, inline tables and
// header-opened tables remember the byte range of their text.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarndns::toml {

// A byte range [start, end) in the parsed text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const Date&) const = default;
};

struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  // Digits written after the decimal point (0: none); kept for printing.
  int fraction_digits = 0;
  bool operator==(const Time& o) const {
    return hour == o.hour && minute == o.minute && second == o.second && nanosecond == o.nanosecond;
  }
};

struct Offset {
  bool utc_z = false;  // written as "Z"
  int minutes = 0;     // east of UTC
  bool operator==(const Offset& o) const { return minutes == o.minutes; }
};

// One of the four forms: offset date-time (all three parts), local
// date-time (date and time), local date, local time.
struct Datetime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<Offset> offset;

  std::string to_string() const;  // RFC 3339 text, "T" between date and time
  bool operator==(const Datetime&) const = default;
};

enum class Type : std::uint8_t {
  String,
  Integer,
  Float,
  Boolean,
  Datetime,
  Array,
  InlineTable,
  Table,          // opened by a header, or made implicitly or by dotted keys
  ArrayOfTables,  // entries opened by [[headers]]; elements are Tables
};

// "string", "integer", "float", "boolean", "datetime", "array",
// "inline table", "table", "array of tables".
std::string_view type_name(Type type) noexcept;

struct Key {
  std::string name;
  std::optional<Span> span;  // where the key first appears
};

struct Entry;

struct Item {
  Type type = Type::Table;
  // Absent for a table made implicitly or by dotted keys.
  std::optional<Span> span;

  std::string string;
  std::int64_t integer = 0;
  double floating = 0.0;
  bool boolean = false;
  Datetime datetime;

  std::vector<Item> elements;  // Array, ArrayOfTables
  std::vector<Entry> entries;  // Table, InlineTable: in first-appearance order

  // How a Table came to be; the reader uses these to refuse redefinitions.
  bool implicit = false;  // made as the parent of a longer header
  bool dotted = false;    // made by a dotted key

  bool is_table() const noexcept { return type == Type::Table || type == Type::InlineTable; }
  bool is_array() const noexcept { return type == Type::Array || type == Type::ArrayOfTables; }

  const Item* find(std::string_view key) const noexcept;
  Item* find(std::string_view key) noexcept;
  // Appends an entry (the key must be new); returns the new value.
  Item& insert(Key key, Item value);

  static Item make_string(std::string value);
  static Item make_integer(std::int64_t value);
  static Item make_float(double value);
  static Item make_boolean(bool value);
  static Item make_table();
  static Item make_array();

 private:
  std::map<std::string, std::size_t, std::less<>> index_;
};

struct Entry {
  Key key;
  Item value;
};

}  // namespace tarndns::toml
