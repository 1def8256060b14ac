// TOML 1.0 reader: one pass over the text, building the document tree and
// refusing repeated keys and tables as it goes.
#include <charconv>
#include <cmath>
#include <limits>

#include "lexical.hpp"
#include "tarndns/toml/parse.hpp"

namespace tarndns::toml {
namespace {

// Thrown inside the reader only; `parse` turns it into a ParseError.
struct Failure {
  std::string message;
  // Byte offset of the error; `width` is the byte count of the character there (0 at the end of
  // the text), so together they form the ParseError span.
  std::size_t at;
  std::size_t width;
};

using detail::is_bare_key_char;
using detail::is_digit;
using detail::is_hex_digit;

// Joins the items after `expected `: {"`.`", "`=`"} gives expected `.`, `=` as the second line of
// a message.
std::string expected_line(std::initializer_list<std::string_view> items) {
  std::string out = "expected ";
  bool first = true;
  for (auto item : items) {
    if (!first) out += ", ";
    out += item;
    first = false;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Item run() {
    // The whole text is checked before reading, so string and key code copy bytes without checking
    // UTF-8 again, and a bad byte is reported before any syntax error.
    if (auto bad = detail::first_invalid_utf8(text_)) fail_at(*bad, "invalid UTF-8 text");
    // These three leading bytes are stepped over so the first key starts after them.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;

    Item root;
    root.type = Type::Table;
    // Until the first header, key-value lines go into the root with an empty path, which
    // duplicate() reports as the document root.
    current_ = &root;
    current_path_.clear();
    root_ = &root;

    // One line per pass: a blank line falls through to end_of_line, which eats its break; a lone
    // carriage return is no line break there and fails.
    while (true) {
      skip_ws();
      if (at_end()) break;
      const char c = peek();
      if (c == '#') {
        skip_comment();
      } else if (c == '\n' || c == '\r') {
        // handled below
      } else if (c == '[') {
        parse_header();
      } else {
        parse_keyval_line();
      }
      end_of_line();
    }
    return root;
  }

 private:
  // ---- cursor -------------------------------------------------------------

  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end peek gives '\0', so lookahead tests such as peek(1) == '[' are false rather than
  // out of range.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool has(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }
  bool eat(char c) {
    if (at_end() || peek() != c) return false;
    ++pos_;
    return true;
  }

  [[noreturn]] void fail_at(std::size_t at, std::string message) {
    // Width 0 at the end of the text gives the empty span that ParseError asks for; elsewhere the
    // span covers a whole UTF-8 character.
    const std::size_t width = at < text_.size() ? detail::char_width(text_, at) : 0;
    throw Failure{std::move(message), at, width};
  }
  [[noreturn]] void fail(std::string message) { fail_at(pos_, std::move(message)); }
  // Builds the one-to-three-line message: `invalid <construct>`, then the expected line and the
  // reason when given.
  [[noreturn]] void syntax(std::string_view construct, std::string expected = {}, std::string reason = {}) {
    std::string message = "invalid " + std::string(construct);
    if (!expected.empty()) message += "\n" + expected;
    if (!reason.empty()) message += "\n" + reason;
    fail(std::move(message));
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  void skip_comment() {
    // '#' up to the line break; control characters other than tab are refused.
    ++pos_;
    while (!at_end() && peek() != '\n') {
      const unsigned char c = static_cast<unsigned char>(peek());
      // The break itself is left for the caller; a lone \r is a control character and refused
      // below.
      if (c == '\r' && peek(1) == '\n') break;
      if ((c < 0x20 && c != '\t') || c == 0x7F) fail("invalid comment\nexpected printable character");
      ++pos_;
    }
  }

  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Only called when at_newline() holds: two bytes for \r\n, one for \n.
  void eat_newline() { pos_ += peek() == '\r' ? 2 : 1; }

  // After a header or key-value pair: white space, an optional comment,
  // then a line break or the end of the text.
  void end_of_line() {
    skip_ws();
    if (peek() == '#') skip_comment();
    if (at_end()) return;
    // Anything else after a value, as in `a = 1 2`, is refused at its first character.
    if (at_newline()) {
      eat_newline();
      return;
    }
    fail(expected_line({"newline", "`#`"}));
  }

  // Skips white space, line breaks and comments (inside arrays).
  void skip_ws_comments_newlines() {
    while (true) {
      skip_ws();
      if (peek() == '#') {
        skip_comment();
      } else if (at_newline()) {
        eat_newline();
      } else {
        return;
      }
    }
  }

  // ---- keys ---------------------------------------------------------------

  Key parse_simple_key() {
    const std::size_t start = pos_;
    // Quoted keys go through the string readers, so escapes work in them and `""` is a valid empty
    // key; the span includes the quotes.
    if (peek() == '"') {
      std::string name = parse_basic_string();
      return Key{std::move(name), Span{start, pos_}};
    }
    if (peek() == '\'') {
      std::string name = parse_literal_string();
      return Key{std::move(name), Span{start, pos_}};
    }
    while (!at_end() && is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) syntax("key", expected_line({"letters", "numbers", "`-`", "`_`", "`\"`", "`'`"}));
    return Key{std::string(text_.substr(start, pos_ - start)), Span{start, pos_}};
  }

  std::vector<Key> parse_key_path() {
    std::vector<Key> path;
    const std::size_t start = pos_;
    path.push_back(parse_simple_key());
    while (true) {
      // The position is restored when no dot follows, so spaces after the last key are left for
      // the caller.
      const std::size_t save = pos_;
      skip_ws();
      if (!eat('.')) {
        pos_ = save;
        break;
      }
      skip_ws();
      // With 79 parts read a further dot fails, so a path holds at most 79 keys; the error points
      // at the start of the path.
      if (path.size() + 1 >= kRecursionLimit) fail_at(start, "recursion limit exceeded");
      path.push_back(parse_simple_key());
    }
    return path;
  }

  // ---- tables -------------------------------------------------------------

  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += '.';
      out += parts[i];
    }
    return out;
  }

  [[noreturn]] void duplicate(std::size_t at, const std::string& key, const std::vector<std::string>& table) {
    // Example: `a = 1` twice under [x.y] reports duplicate key `a` in table `x.y`.
    if (table.empty()) fail_at(at, "duplicate key `" + key + "` in document root");
    fail_at(at, "duplicate key `" + key + "` in table `" + join(table) + "`");
  }

  // A key path (header or dotted key) that runs through a plain value. The
  // message names the whole path as written, not only the part up to the
  // value, so the reader sees which line of theirs is meant.
  [[noreturn]] void extend_non_table(std::size_t at, const std::vector<Key>& path, const Item& found) {
    // Example: `a = 1` then `a.b = 2` reports dotted key `a.b` attempted to extend non-table type
    // (integer).
    std::string dotted_key;
    for (std::size_t j = 0; j < path.size(); ++j) {
      if (j) dotted_key += '.';
      dotted_key += path[j].name;
    }
    fail_at(at, "dotted key `" + dotted_key + "` attempted to extend non-table type (" +
                    std::string(type_name(found.type)) + ")");
  }

  void parse_header() {
    const std::size_t start = pos_;
    // Only `[[` with nothing between makes an array header; `[ [a]]` reads as a table header whose
    // key fails.
    const bool array = peek(1) == '[';
    pos_ += array ? 2 : 1;
    skip_ws();
    std::vector<Key> path = parse_key_path();
    skip_ws();
    if (!eat(']')) syntax("table header", expected_line({"`.`", "`]`"}));
    if (array && !eat(']')) syntax("table header", expected_line({"`]`"}));
    const Span span{start, pos_};

    // Walk (and make) the parents.
    Item* table = root_;
    std::vector<std::string> walked;
    // Every key but the last names a parent. A missing parent becomes an implicit table, an array
    // of tables leads into its last element (the one the latest [[...]] opened; each array is made
    // with its first element), and anything else that is no Table, inline tables included, is
    // refused.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Key& key = path[i];
      Item* child = table->find(key.name);
      if (child == nullptr) {
        Item implicit;
        implicit.type = Type::Table;
        implicit.implicit = true;
        child = &table->insert(key, std::move(implicit));
      } else if (child->type == Type::ArrayOfTables) {
        child = &child->elements.back();
      } else if (child->type != Type::Table) {
        extend_non_table(start, path, *child);
      }
      walked.push_back(key.name);
      table = child;
    }

    Key& last = path.back();
    Item* existing = table->find(last.name);
    if (array) {
      Item entry;
      entry.type = Type::Table;
      entry.span = span;
      if (existing == nullptr) {
        Item aot;
        aot.type = Type::ArrayOfTables;
        aot.span = span;
        existing = &table->insert(last, std::move(aot));
      } else if (existing->type != Type::ArrayOfTables) {
        duplicate(start, last.name, walked);
      }
      existing->elements.push_back(std::move(entry));
      // current_ points into its parent's storage; key-values only insert below it, and the next
      // header reassigns it before anything can move it.
      current_ = &existing->elements.back();
    } else {
      if (existing == nullptr) {
        Item fresh;
        fresh.type = Type::Table;
        fresh.span = span;
        existing = &table->insert(last, std::move(fresh));
      } else if (existing->type == Type::Table && existing->implicit && !existing->dotted) {
        existing->implicit = false;
        existing->span = span;
      } else {
        duplicate(start, last.name, walked);
      }
      current_ = existing;
    }
    walked.push_back(last.name);
    // The full header path, array names included, names this table in later duplicate-key
    // messages.
    current_path_ = std::move(walked);
  }

  // ---- key-value pairs ----------------------------------------------------

  void parse_keyval_line() {
    const std::size_t start = pos_;
    // Checked here so a line such as `= 1` fails as an invalid key at its first character.
    if (!is_bare_key_char(peek()) && peek() != '"' && peek() != '\'')
      syntax("key", expected_line({"letters", "numbers", "`-`", "`_`", "`\"`", "`'`"}));
    parse_keyval_into(*current_, current_path_, start);
  }

  // key = value, inserted into `table`, the table opened by the header path
  // `table_path` (which names it in duplicate-key messages).
  void parse_keyval_into(Item& table, const std::vector<std::string>& table_path, std::size_t start) {
    std::vector<Key> path = parse_key_path();
    skip_ws();
    if (!eat('=')) syntax("key", expected_line({"`.`", "`=`"}));
    skip_ws();
    // The value is read before the key path is resolved, so an error inside the value is reported
    // ahead of any duplicate or type error; those point at the start of the line.
    Item value = parse_value(0);

    Item* target = &table;
    // Dotted parts create or re-enter only tables that dotted keys made. After [a.b], a line `b.c
    // = 1` under [a] is a duplicate key `b`, since header tables are closed to dotted keys; an
    // inline table, array or plain value on the way is a non-table.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Key& key = path[i];
      Item* child = target->find(key.name);
      if (child == nullptr) {
        Item dotted;
        dotted.type = Type::Table;
        dotted.dotted = true;
        child = &target->insert(key, std::move(dotted));
      } else if (child->type == Type::Table && child->dotted) {
        // Dotted keys may keep extending a table that dotted keys made.
      } else if (child->type == Type::Table) {
        // A table opened by a header (or made by one) is closed to dotted keys.
        fail_at(start, "duplicate key `" + key.name + "`");
      } else {
        extend_non_table(start, path, *child);
      }
      target = child;
    }
    Key& last = path.back();
    // The message names the header path, not the dotted prefix: under [t], `x.y = 1` twice reports
    // key `y` in table `t`.
    if (target->find(last.name) != nullptr) duplicate(start, last.name, table_path);
    target->insert(last, std::move(value));
  }

  // ---- values -------------------------------------------------------------

  Item parse_value(std::size_t depth) {
    // `depth` counts the arrays and inline tables around this value; it is 0 for the value of a
    // top-level key.
    const std::size_t start = pos_;
    const char c = peek();
    Item item;
    if (c == '"') {
      item = Item::make_string(has("\"\"\"") ? parse_ml_basic_string() : parse_basic_string());
    } else if (c == '\'') {
      item = Item::make_string(has("'''") ? parse_ml_literal_string() : parse_literal_string());
    } else if (c == '[') {
      // Arrays and inline tables return at once because they set their own spans.
      return parse_array(depth);
    } else if (c == '{') {
      return parse_inline_table(depth);
    } else if (has("true")) {
      pos_ += 4;
      item = Item::make_boolean(true);
    } else if (has("false")) {
      pos_ += 5;
      item = Item::make_boolean(false);
    } else if (is_digit(c) || c == '+' || c == '-' || has("inf") || has("nan")) {
      item = parse_number_or_datetime();
    } else {
      syntax("string", expected_line({"`\"`", "`'`"}));
    }
    item.span = Span{start, pos_};
    return item;
  }

  Item parse_array(std::size_t depth) {
    const std::size_t start = pos_;
    // A value at depth 79 may not open another level, so at most 79 arrays or inline tables nest.
    if (depth + 1 >= kRecursionLimit) fail("recursion limit exceeded");
    ++pos_;
    Item array = Item::make_array();
    while (true) {
      skip_ws_comments_newlines();
      // Checked before and after each element, so `[]`, line breaks and comments anywhere, and a
      // trailing comma as in `[1, 2,]` are accepted.
      if (eat(']')) break;
      array.elements.push_back(parse_value(depth + 1));
      skip_ws_comments_newlines();
      if (eat(']')) break;
      if (!eat(',')) syntax("array", expected_line({"`]`", "`,`"}));
    }
    array.span = Span{start, pos_};
    return array;
  }

  Item parse_inline_table(std::size_t depth) {
    const std::size_t start = pos_;
    if (depth + 1 >= kRecursionLimit) fail("recursion limit exceeded");
    ++pos_;
    Item table;
    table.type = Type::InlineTable;
    skip_ws();
    // Inline tables stay on one line: only spaces and tabs are skipped, so a line break or a
    // trailing comma before `}` fails the key check.
    if (!eat('}')) {
      while (true) {
        skip_ws();
        if (!is_bare_key_char(peek()) && peek() != '"' && peek() != '\'')
          syntax("inline table", expected_line({"key"}));
        const std::size_t entry_start = pos_;
        // Entries' values are read one level deeper than the table.
        parse_keyval_in_inline(table, entry_start, depth + 1);
        skip_ws();
        if (eat('}')) break;
        if (!eat(',')) syntax("inline table", expected_line({"`}`", "`,`"}));
      }
    }
    table.span = Span{start, pos_};
    return table;
  }

  void parse_keyval_in_inline(Item& table, std::size_t start, std::size_t depth) {
    // Values inside an inline table nest one level deeper.
    std::vector<Key> path = parse_key_path();
    skip_ws();
    if (!eat('=')) syntax("key", expected_line({"`.`", "`=`"}));
    skip_ws();
    Item value = parse_value(depth);
    insert_path(table, path, start, std::move(value));
  }

  // Inside an inline table a repeated key names no table.
  void insert_path(Item& table, std::vector<Key>& path, std::size_t start, Item value) {
    Item* target = &table;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      Key& key = path[i];
      Item* child = target->find(key.name);
      if (child == nullptr) {
        Item dotted;
        dotted.type = Type::Table;
        dotted.dotted = true;
        child = &target->insert(key, std::move(dotted));
      } else if (!(child->type == Type::Table && child->dotted)) {
        if (child->type == Type::Table) fail_at(start, "duplicate key `" + key.name + "`");
        extend_non_table(start, path, *child);
      }
      target = child;
    }
    // Duplicate messages here name only the key, since an inline table has no header path.
    if (target->find(path.back().name) != nullptr) fail_at(start, "duplicate key `" + path.back().name + "`");
    target->insert(path.back(), std::move(value));
  }

  // ---- strings ------------------------------------------------------------

  static bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

  std::string parse_basic_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      // A basic string ends on its line: a line break, a lone \r or the end of the text before the
      // closing quote fails.
      if (at_end() || at_newline() || peek() == '\r') syntax("basic string", expected_line({"`\"`"}));
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        parse_escape(out);
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c)))
        syntax("basic string", expected_line({"`\"`"}));
      // Bytes are copied as they are, so a multibyte character passes through one byte at a time;
      // run already checked the text.
      out += c;
      ++pos_;
    }
  }

  std::string parse_ml_basic_string() {
    pos_ += 3;
    // A line break right after the opening quotes is not part of the string.
    if (at_newline()) eat_newline();
    std::string out;
    while (true) {
      if (at_end()) syntax("multiline basic string", expected_line({"`\"\"\"`"}));
      if (has("\"\"\"")) {
        close_multiline('"', "multiline basic string", out);
        return out;
      }
      const char c = peek();
      if (c == '\\') {
        // A backslash ending a line trims every white space and line break
        // up to the next visible character.
        std::size_t look = pos_ + 1;
        while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t')) ++look;
        // Only white space that leads to a line break makes this the line-ending form; a backslash
        // followed by a space and then `x` goes to parse_escape and fails there as an unknown
        // escape.
        if (look < text_.size() && (text_[look] == '\n' || (text_[look] == '\r' && look + 1 < text_.size() &&
                                                            text_[look + 1] == '\n'))) {
          pos_ = look;
          while (!at_end() && (peek() == ' ' || peek() == '\t' || at_newline())) {
            if (at_newline())
              eat_newline();
            else
              ++pos_;
          }
          continue;
        }
        parse_escape(out);
        continue;
      }
      if (at_newline()) {
        eat_newline();
        // Both \n and \r\n are stored as \n.
        out += '\n';
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c)))
        syntax("multiline basic string", expected_line({"`\"\"\"`"}));
      out += c;
      ++pos_;
    }
  }

  // Literal strings have no escapes: a backslash is an ordinary byte.
  std::string parse_literal_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end() || at_newline() || peek() == '\r') syntax("literal string", expected_line({"`'`"}));
      const char c = peek();
      if (c == '\'') {
        ++pos_;
        return out;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c)))
        syntax("literal string", expected_line({"`'`"}));
      out += c;
      ++pos_;
    }
  }

  std::string parse_ml_literal_string() {
    pos_ += 3;
    if (at_newline()) eat_newline();
    std::string out;
    while (true) {
      if (at_end()) syntax("multiline literal string", expected_line({"`'''`"}));
      if (has("'''")) {
        close_multiline('\'', "multiline literal string", out);
        return out;
      }
      if (at_newline()) {
        eat_newline();
        out += '\n';
        continue;
      }
      const char c = peek();
      if (is_forbidden_control(static_cast<unsigned char>(c)))
        syntax("multiline literal string", expected_line({"`'''`"}));
      out += c;
      ++pos_;
    }
  }

  // At a run of three or more `quote`s: up to two of them still belong to
  // the string, the last three close it; six or more are an error.
  void close_multiline(char quote, const char* what, std::string& out) {
    // The run length decides: 3 quotes keep none in the string, 4 keep one, 5 keep two. With 6 or
    // more the error points at the sixth, just after the string already closed.
    std::size_t run = 0;
    while (peek(run) == quote) ++run;
    if (run > 5) {
      pos_ += 5;
      syntax(what, expected_line({"newline", "`#`"}));
    }
    out.append(run - 3, quote);
    pos_ += run;
  }

  void parse_escape(std::string& out) {
    // Entered at the backslash; returns past the whole escape.
    ++pos_;  // backslash
    const char c = peek();
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        const std::string_view construct = c == 'u' ? "unicode 4-digit hex code" : "unicode 8-digit hex code";
        ++pos_;
        const std::size_t start = pos_;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          if (!is_hex_digit(peek())) syntax(construct, expected_line({"hexadecimal digit"}));
          value = value * 16 + static_cast<std::uint32_t>(detail::hex_value(peek()));
          ++pos_;
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
          pos_ = start;
          syntax(construct, {}, "invalid unicode code point");
        }
        detail::append_utf8(out, value);
        // Returns here because pos_ already stands after the last digit; the other escapes step
        // over their letter below.
        return;
      }
      default:
        // An escape cut off by the end of the text lands here too, as peek gives '\0'.
        syntax("escape sequence", expected_line({"`b`", "`f`", "`n`", "`r`", "`\\`", "`\"`", "`u`", "`U`"}));
    }
    ++pos_;
  }

  // ---- numbers and date-times --------------------------------------------

  // Digits of `digit_ok` with single underscores between them.
  std::string read_digits(bool (*digit_ok)(char), std::string_view construct, std::string_view what) {
    std::string out;
    if (!digit_ok(peek())) syntax(construct, "expected " + std::string(what));
    while (true) {
      out += peek();
      ++pos_;
      if (peek() == '_') {
        ++pos_;
        if (!digit_ok(peek())) syntax(construct, "expected " + std::string(what));
        continue;
      }
      if (!digit_ok(peek())) break;
    }
    return out;
  }

  // Tried before any sign is read, so only an unsigned value can be a date or time: `1979-05-27`
  // matches here, `12:30:00` in looks_like_time.
  bool looks_like_date() const {
    return is_digit(peek()) && is_digit(peek(1)) && is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-';
  }
  bool looks_like_time() const { return is_digit(peek()) && is_digit(peek(1)) && peek(2) == ':'; }

  Item parse_number_or_datetime() {
    if (looks_like_date() || looks_like_time()) return parse_datetime();
    const std::size_t start = pos_;
    char sign = 0;
    if (peek() == '+' || peek() == '-') {
      sign = peek();
      ++pos_;
    }
    if (has("inf") || has("nan")) {
      const bool inf = has("inf");
      pos_ += 3;
      double v = inf ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      // Negation flips the sign bit, NaN included.
      if (sign == '-') v = -v;
      return Item::make_float(v);
    }
    // Prefixes are lowercase and unsigned: `+0x1` reads `+0` and leaves `x1` for end_of_line to
    // refuse.
    if (!sign && peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b'))
      return parse_prefixed();

    // Decimal: an integer part without leading zeros, then a fraction
    // and/or an exponent for a float.
    if (!is_digit(peek())) syntax("integer", expected_line({"digit"}));
    std::string number;
    if (sign == '-') number += '-';
    const std::size_t int_start = pos_;
    std::string int_part = read_digits(is_digit, "integer", "digit");
    // `0` and `-0` are accepted; `007` fails with the position on the second digit. Underscores
    // are gone by now, so `0_7` fails as well.
    if (int_part.size() > 1 && int_part[0] == '0') {
      pos_ = int_start + 1;
      syntax("integer", expected_line({"`.`", "`e`", "`E`"}), "leading zeros are not allowed");
    }
    number += int_part;
    bool is_float = false;
    // A dot must be followed by a digit: `1.` and `1.e3` fail in read_digits.
    if (peek() == '.') {
      ++pos_;
      number += '.';
      number += read_digits(is_digit, "floating-point number", "digit");
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      // The copy gets a lowercase `e` whichever case was written.
      number += 'e';
      if (peek() == '+' || peek() == '-') {
        number += peek();
        ++pos_;
      }
      number += read_digits(is_digit, "floating-point number", "digit");
      is_float = true;
    }
    if (is_float) {
      double value = 0;
      auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (ec == std::errc::result_out_of_range) {
        // Overflow reads as an infinity, underflow as (signed) zero.
        value = std::strtod(number.c_str(), nullptr);
      } else if (ec != std::errc() || ptr != number.data() + number.size()) {
        pos_ = start;
        syntax("floating-point number", {}, "invalid floating-point number");
      }
      return Item::make_float(value);
    }
    // The copy holds the minus sign but never a plus, which from_chars would refuse;
    // -9223372036854775808 fits, 9223372036854775808 is too large.
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || ptr != number.data() + number.size()) {
      pos_ = start;
      syntax("integer", {}, "number too large to fit in target type");
    }
    return Item::make_integer(value);
  }

  // Prefixed values are never negative: 0x7FFFFFFFFFFFFFFF is the largest and 0xFFFFFFFFFFFFFFFF
  // is too large. Underscores work as in decimal, as in 0xdead_beef.
  Item parse_prefixed() {
    const std::size_t start = pos_;
    const char kind = peek(1);
    pos_ += 2;
    int base = 16;
    std::string_view construct = "hexadecimal integer";
    bool (*ok)(char) = is_hex_digit;
    std::string_view what = "hexadecimal digit";
    if (kind == 'o') {
      base = 8;
      construct = "octal integer";
      // A lambda without captures converts to the plain function pointer read_digits takes.
      ok = [](char c) { return c >= '0' && c <= '7'; };
      what = "octal digit";
    } else if (kind == 'b') {
      base = 2;
      construct = "binary integer";
      ok = [](char c) { return c == '0' || c == '1'; };
      what = "binary digit";
    }
    std::string digits = read_digits(ok, construct, what);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      pos_ = start;
      syntax(construct, {}, "number too large to fit in target type");
    }
    return Item::make_integer(value);
  }

  // Exactly `count` digits with no underscore or sign: `1979-5-27` fails at the month.
  int read_fixed(std::size_t count, std::string_view construct) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(peek())) syntax(construct, expected_line({"digit"}));
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    return value;
  }

  void expect_char(char c, std::string_view construct) {
    if (!eat(c)) syntax(construct, expected_line({"`" + std::string(1, c) + "`"}));
  }

  void check_range(bool ok, std::size_t at) {
    // Range errors point at the start of the field that is out of range.
    if (!ok) fail_at(at, "value is out of range");
  }

  Time parse_time() {
    Time t;
    std::size_t at = pos_;
    t.hour = read_fixed(2, "time");
    check_range(t.hour <= 23, at);
    expect_char(':', "time");
    at = pos_;
    t.minute = read_fixed(2, "time");
    check_range(t.minute <= 59, at);
    expect_char(':', "time");
    at = pos_;
    t.second = read_fixed(2, "time");
    // 60 admits a leap second.
    check_range(t.second <= 60, at);
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) syntax("time", expected_line({"digit"}));
      std::uint32_t nanos = 0;
      int digits = 0;
      while (is_digit(peek())) {
        // Digits past the ninth are consumed but dropped, truncating rather than rounding; `.5`
        // becomes 500000000 ns with fraction_digits 1.
        if (digits < 9) {
          nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
          ++digits;
        }
        ++pos_;
      }
      t.fraction_digits = digits;
      for (int i = digits; i < 9; ++i) nanos *= 10;
      t.nanosecond = nanos;
    }
    return t;
  }

  Item parse_datetime() {
    Datetime dt;
    // A time of day alone is a local time and never takes an offset; `12:00:00Z` leaves the Z for
    // end_of_line to refuse.
    if (looks_like_time()) {
      dt.time = parse_time();
    } else {
      Date d;
      std::size_t at = pos_;
      d.year = read_fixed(4, "date-time");
      expect_char('-', "date-time");
      at = pos_;
      d.month = read_fixed(2, "date-time");
      check_range(d.month >= 1 && d.month <= 12, at);
      expect_char('-', "date-time");
      at = pos_;
      d.day = read_fixed(2, "date-time");
      // Uses the year just read: 2024-02-29 passes, 2023-02-29 fails.
      check_range(d.day >= 1 && d.day <= detail::days_in_month(d.year, d.month), at);
      dt.date = d;
      const bool t_sep = peek() == 'T' || peek() == 't';
      // A space counts as the separator only when a time follows, so in `d = 1979-05-27 # note`
      // the space stays white space and the value is a local date.
      const bool space_sep = peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':';
      if (t_sep || space_sep) {
        ++pos_;
        dt.time = parse_time();
        if (peek() == 'Z' || peek() == 'z') {
          ++pos_;
          dt.offset = Offset{true, 0};
        } else if (peek() == '+' || peek() == '-') {
          const int sign = peek() == '-' ? -1 : 1;
          ++pos_;
          at = pos_;
          const int hours = read_fixed(2, "time offset");
          check_range(hours <= 23, at);
          expect_char(':', "time offset");
          at = pos_;
          const int minutes = read_fixed(2, "time offset");
          check_range(minutes <= 59, at);
          // `-05:30` gives -330 minutes; without Z or an offset the value is a local date-time.
          dt.offset = Offset{false, sign * (hours * 60 + minutes)};
        }
      }
    }
    Item item;
    item.type = Type::Datetime;
    item.datetime = dt;
    return item;
  }

  // A view of the caller's text, which must outlive the Parser; parse keeps it alive for the whole
  // run.
  std::string_view text_;
  std::size_t pos_ = 0;
  Item* root_ = nullptr;
  Item* current_ = nullptr;
  // The header path of current_, for duplicate-key messages.
  std::vector<std::string> current_path_;
};

}  // namespace

std::expected<Item, ParseError> parse(std::string_view text) {
  try {
    Parser parser(text);
    return parser.run();
  } catch (const Failure& f) {
    // Only Failure is caught; any other exception leaves parse. A failure at the end of the text
    // gives the empty span [size, size).
    return std::unexpected(ParseError{f.message, Span{f.at, f.at + f.width}});
  }
}

}  // namespace tarndns::toml
