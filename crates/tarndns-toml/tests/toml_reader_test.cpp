// The reader's tree (order, spans, provenance), its structure and syntax
// errors, and the writer.
#include <gtest/gtest.h>

#include "tarndns/toml/parse.hpp"
#include "tarndns/toml/write.hpp"

using tarndns::toml::Item;
using tarndns::toml::Span;
using tarndns::toml::Type;

namespace {

std::string_view slice(std::string_view text, const std::optional<Span>& span) {
  if (!span) return "<none>";
  return text.substr(span->start, span->end - span->start);
}

// Collapses a parse into one comparable string: "<accepted>" when the reader takes the text, else
// the message followed by "@start+length" of its span. For "a = 1\na = 2\n" the second `a` starts
// at byte 6 and is one byte long, giving "@6+1".
std::string error_of(std::string_view text) {
  auto doc = tarndns::toml::parse(text);
  if (doc) return "<accepted>";
  return doc.error().message + " @" + std::to_string(doc.error().span.start) + "+" +
         std::to_string(doc.error().span.end - doc.error().span.start);
}

}  // namespace

// A table takes its place at the first mention of its name, not at its own header. [b.y] names `b`
// before [a] appears, so the root order is z, b, a even though [b] comes after [a]. Inside `b`, y
// likewise precedes x and w.
TEST(TomlReader, EntriesKeepFirstAppearanceOrder) {
  auto doc = tarndns::toml::parse("z = 1\n[b.y]\n[a]\nk = 2\n[b]\nx = 3\n[b.w]\n");
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> top, b;
  for (const auto& e : doc->entries) top.push_back(e.key.name);
  for (const auto& e : doc->find("b")->entries) b.push_back(e.key.name);
  EXPECT_EQ(top, (std::vector<std::string>{"z", "b", "a"}));
  EXPECT_EQ(b, (std::vector<std::string>{"y", "x", "w"}));
}

// A key span includes its quotes while the name drops them. A value span covers the whole literal,
// nested arrays and inline tables included. Tables made implicitly have no span, though the key
// that made them has one.
TEST(TomlReader, SpansOfKeysValuesAndTables) {
  const std::string text =
      "[server]\n"
      "\"quoted key\" = 'v'\n"
      "list = [ 1, { a = 2 } ]\n"
      "dotted.inner = true\n"
      "[[entry]]\n"
      "[deep.er]\n";
  auto doc = tarndns::toml::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  const Item& server = *doc->find("server");
  EXPECT_EQ(slice(text, server.span), "[server]");
  EXPECT_EQ(slice(text, server.entries[0].key.span), "\"quoted key\"");
  EXPECT_EQ(server.entries[0].key.name, "quoted key");
  EXPECT_EQ(slice(text, server.entries[0].value.span), "'v'");
  const Item& list = *server.find("list");
  EXPECT_EQ(slice(text, list.span), "[ 1, { a = 2 } ]");
  EXPECT_EQ(slice(text, list.elements[1].span), "{ a = 2 }");
  EXPECT_EQ(list.elements[1].type, Type::InlineTable);
  EXPECT_EQ(slice(text, list.elements[1].entries[0].value.span), "2");
  // `dotted.inner` makes `dotted` a table with no span, and the third entry's key span covers only
  // the first key part.
  const Item& dotted = *server.find("dotted");
  EXPECT_EQ(dotted.type, Type::Table);
  EXPECT_FALSE(dotted.span.has_value());
  EXPECT_EQ(slice(text, server.entries[2].key.span), "dotted");
  const Item& entries = *doc->find("entry");
  EXPECT_EQ(entries.type, Type::ArrayOfTables);
  EXPECT_EQ(slice(text, entries.elements[0].span), "[[entry]]");
  const Item& deep = *doc->find("deep");
  EXPECT_FALSE(deep.span.has_value());  // made implicitly by [deep.er]
  EXPECT_EQ(slice(text, doc->entries[2].key.span), "deep");
  EXPECT_EQ(slice(text, deep.find("er")->span), "[deep.er]");
}

// A local date-time read with a space separator comes back from to_string with `T`, and fractional
// seconds keep the digits given.
TEST(TomlReader, AllFourDatetimeForms) {
  auto doc = tarndns::toml::parse(
      "odt = 1979-05-27T07:32:00.999999-07:00\nldt = 1979-05-27 07:32:00\nld = 1979-05-27\nlt = "
      "00:32:00.5\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  EXPECT_EQ(doc->find("odt")->datetime.to_string(), "1979-05-27T07:32:00.999999-07:00");
  EXPECT_EQ(doc->find("ldt")->datetime.to_string(), "1979-05-27T07:32:00");
  EXPECT_EQ(doc->find("ld")->datetime.to_string(), "1979-05-27");
  EXPECT_EQ(doc->find("lt")->datetime.to_string(), "00:32:00.5");
  EXPECT_FALSE(doc->find("ldt")->datetime.offset.has_value());
  EXPECT_FALSE(doc->find("lt")->datetime.date.has_value());
}

// Each row fixes both the message wording, including its newline-separated detail lines, and the
// byte span. An error at the end of input gets an empty span, as `s = 'open` ending at byte 9 with
// length 0. The two-byte character in the last row gets a two-byte span.
TEST(TomlReader, StructureAndRangeErrors) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"a = 1\na = 2\n", "duplicate key `a` in document root @6+1"},
      {"[t]\na = 1\na = 2\n", "duplicate key `a` in table `t` @10+1"},
      {"[t.u]\nb.c = 1\nb.c = 2\n", "duplicate key `c` in table `t.u` @14+1"},
      {"[t]\n[t]\n", "duplicate key `t` in document root @4+1"},
      {"[a.b]\n[a.b]\n", "duplicate key `b` in table `a` @6+1"},
      {"x = { a = 1, a = 2 }\n", "duplicate key `a` @13+1"},
      {"[a.b]\nz = 1\n[a]\nb.c = 2\n", "duplicate key `b` @16+1"},
      {"a = \"s\"\na.b = 1\n", "dotted key `a.b` attempted to extend non-table type (string) @8+1"},
      {"a = [1]\n[a.b]\n", "dotted key `a.b` attempted to extend non-table type (array) @8+1"},
      {"a = {}\na.b = 1\n", "dotted key `a.b` attempted to extend non-table type (inline table) @7+1"},
      {"a.b = 1979-05-27\na.b.c = 1\n",
       "dotted key `a.b.c` attempted to extend non-table type (datetime) @17+1"},
      {"[t]\nlevel = \"info\"\nlevel.x.y = 1\n",
       "dotted key `level.x.y` attempted to extend non-table type (string) @19+1"},
      {"x = { a = 1, a.b = 2 }\n", "dotted key `a.b` attempted to extend non-table type (integer) @13+1"},
      {"a.b = 1\n[a.b.c.d]\n", "dotted key `a.b.c.d` attempted to extend non-table type (integer) @8+1"},
      {"[[a]]\n[a]\n", "duplicate key `a` in document root @6+1"},
      {"a = []\n[[a]]\n", "duplicate key `a` in document root @7+1"},
      {"d = 1979-13-01\n", "value is out of range @9+1"},
      {"d = 1979-02-30\n", "value is out of range @12+1"},
      {"d = 2000-02-29\nt = 24:00:00\n", "value is out of range @19+1"},
      {"t = 23:60:00\n", "value is out of range @7+1"},
      {"t = 1979-05-27T00:00:00+24:00\n", "value is out of range @24+1"},
      {"n = 9223372036854775808\n", "invalid integer\nnumber too large to fit in target type @4+1"},
      {"n = 0x8000000000000000\n",
       "invalid hexadecimal integer\nnumber too large to fit in target type @4+1"},
      {"s = \"\\q\"\n", "invalid escape sequence\nexpected `b`, `f`, `n`, `r`, `\\`, `\"`, `u`, `U` @6+1"},
      {"s = \"\\uD800\"\n", "invalid unicode 4-digit hex code\ninvalid unicode code point @7+1"},
      {"s = \"open\n", "invalid basic string\nexpected `\"` @9+1"},
      {"s = 'open", "invalid literal string\nexpected `'` @9+0"},
      {"a = 1 b = 2\n", "expected newline, `#` @6+1"},
      {"[a\n", "invalid table header\nexpected `.`, `]` @2+1"},
      {"a = [1 2]\n", "invalid array\nexpected `]`, `,` @7+1"},
      {"a = {b = 1,}\n", "invalid inline table\nexpected key @11+1"},
      {"a = 01\n", "invalid integer\nexpected `.`, `e`, `E`\nleading zeros are not allowed @5+1"},
      {"a = 1__0\n", "invalid integer\nexpected digit @6+1"},
      {"a = 1.\n", "invalid floating-point number\nexpected digit @6+1"},
      {"a = é\n", "invalid string\nexpected `\"`, `'` @4+2"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(r.text), r.error) << r.text;
}

// The limit counts nesting of arrays and inline tables and parts of a dotted key. With 80 brackets
// the error sits at the 80th `[`: `a = ` takes bytes 0 to 3 and the first 79 brackets bytes 4 to
// 82, so byte 83. A dotted key with too many parts is reported at byte 0.
TEST(TomlReader, RecursionLimit) {
  auto nested = [](std::size_t depth) {
    return "a = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  EXPECT_TRUE(tarndns::toml::parse(nested(79)).has_value());
  EXPECT_EQ(error_of(nested(80)), "recursion limit exceeded @83+1");

  std::string inline_tables = "a = ";
  for (int i = 0; i < 79; ++i) inline_tables += "{b = ";
  inline_tables += "1" + std::string(79, '}') + "\n";
  EXPECT_TRUE(tarndns::toml::parse(inline_tables).has_value());

  auto dotted = [](std::size_t parts) {
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key + " = 1\n";
  };
  EXPECT_TRUE(tarndns::toml::parse(dotted(79)).has_value());
  EXPECT_EQ(error_of(dotted(80)), "recursion limit exceeded @0+1");
}

// Each rendering is a header with 1-based line and column, an empty gutter line, the numbered
// source line, a caret line and the message, each ending in a newline. The caret indent follows
// characters before the span: four spaces precede the two carets under the second two-byte
// character.
TEST(TomlReader, RenderedErrorEdges) {
  using tarndns::toml::render_error;
  // Empty span at the very end: one caret after the last character.
  EXPECT_EQ(render_error("ab", Span{2, 2}, "m"),
            "TOML parse error at line 1, column 3\n  |\n1 | ab\n  |   ^\nm\n");
  // A span running into the next line is cut at the line end.
  EXPECT_EQ(render_error("k = [\n1]\n", Span{4, 8}, "m"),
            "TOML parse error at line 1, column 5\n  |\n1 | k = [\n  |     ^\nm\n");
  // Error after a final line break: an empty last line.
  EXPECT_EQ(render_error("a\n", Span{2, 2}, "m"),
            "TOML parse error at line 2, column 1\n  |\n2 | \n  | ^\nm\n");
  // Carets count bytes; the column counts characters.
  EXPECT_EQ(render_error("\xC3\xA9 = \xC3\xA9", Span{5, 7}, "m"),
            "TOML parse error at line 1, column 5\n  |\n1 | \xC3\xA9 = \xC3\xA9\n  |     ^^\nm\n");
}

// The writer must give back this text byte for byte: escapes, the quoted key `"b c"`, `inf`, a
// blank line before each header, and [[item.sub]] under the last `item` element.
TEST(TomlWriter, LayoutAndRoundTrip) {
  const std::string text = R"(title = "t\"q\\"
empty = []
nums = [1, -2, 3.5, inf]
inline = { a = 1, "b c" = true }

[server]
host = "h"

[server.tls]
on = false

[[item]]
n = 1

[[item]]
n = 2

[[item.sub]]
x = 1979-05-27T07:32:00Z
)";
  auto doc = tarndns::toml::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  auto written = tarndns::toml::write_document(*doc);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, text);

  // An item built in code, holding a string with a lone 0xFF byte, must make write_document fail
  // instead of producing text.
  Item bad = Item::make_table();
  bad.insert(tarndns::toml::Key{"k", std::nullopt}, Item::make_string("\xFF"));
  EXPECT_FALSE(tarndns::toml::write_document(bad).has_value());
}

namespace {

// A chain of `depth` tables t.t.t... with `v = 1` in the innermost.
Item table_chain(std::size_t depth) {
  // The leaf with `v = 1` is built first and moved into a fresh parent `depth` times, so depth 0
  // returns the leaf alone and depth 3 gives t.t.t.v.
  Item leaf = Item::make_table();
  leaf.insert(tarndns::toml::Key{"v", std::nullopt}, Item::make_integer(1));
  for (std::size_t i = 0; i < depth; ++i) {
    Item parent = Item::make_table();
    parent.insert(tarndns::toml::Key{"t", std::nullopt}, std::move(leaf));
    leaf = std::move(parent);
  }
  return leaf;
}

}  // namespace

TEST(TomlWriter, WritesOnlyWhatTheReaderAccepts) {
  // 79 dotted keys under [h.h] make a table 80 keys deep: as one header it
  // would be refused, so the innermost table goes inline.
  std::string key = "k1";
  for (int i = 2; i <= 79; ++i) key += ".k" + std::to_string(i);
  auto doc = tarndns::toml::parse("[h.h]\n" + key + " = 1\n");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // Reading the output back and writing it again must give the same text, so the split into
  // headers and dotted keys is stable.
  auto written = tarndns::toml::write_document(*doc);
  ASSERT_TRUE(written.has_value()) << written.error();
  auto reread = tarndns::toml::parse(*written);
  ASSERT_TRUE(reread.has_value()) << reread.error().message << "\n" << *written;
  auto rewritten = tarndns::toml::write_document(*reread);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(*rewritten, *written);
  // [h.h.k1...k77] is the deepest header (79 keys); k78 follows as a dotted key.
  EXPECT_TRUE(written->ends_with(".k77]\nk78.k79 = 1\n")) << *written;

  // Headers take up to 79 keys, dotted keys below them 79 more, and each of
  // up to 79 levels of inline tables holds dotted keys again; a deeper tree
  // is refused with an error instead of being written unreadable.
  struct Row {
    std::size_t depth;
    bool writable;
  };
  // Each writable depth must read back and write to the same text. At 7000 the writer reports an
  // error instead.
  for (const Row r : {Row{1, true}, Row{79, true}, Row{80, true}, Row{158, true}, Row{159, true},
                      Row{300, true}, Row{1000, true}, Row{6000, true}, Row{7000, false}}) {
    auto text = tarndns::toml::write_document(table_chain(r.depth));
    ASSERT_EQ(text.has_value(), r.writable) << r.depth;
    if (!text) continue;
    auto back = tarndns::toml::parse(*text);
    ASSERT_TRUE(back.has_value()) << r.depth << ": " << back.error().message;
    EXPECT_EQ(tarndns::toml::write_document(*back).value_or(""), *text) << r.depth;
  }

  // Plain arrays nested too deep for the reader.
  Item array = Item::make_integer(1);
  for (int i = 0; i < 80; ++i) {
    Item outer = Item::make_array();
    outer.elements.push_back(std::move(array));
    array = std::move(outer);
  }
  Item root = Item::make_table();
  root.insert(tarndns::toml::Key{"a", std::nullopt}, std::move(array));
  auto deep = tarndns::toml::write_document(root);
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().find("`a`"), std::string::npos) << deep.error();
}

TEST(TomlWriter, WritesDeepDocumentsTheReaderAccepts) {
  // Joins n copies of `key` with dots: keys(3, "a") is "a.a.a".
  auto keys = [](std::size_t n, std::string_view key) {
    std::string out(key);
    for (std::size_t i = 1; i < n; ++i) out += "." + std::string(key);
    return out;
  };
  const std::string cases[] = {
      // Headers and dotted keys each within the limit, deeper together.
      "[h.h]\n" + keys(79, "a") + " = 1\n",
      "[" + keys(79, "h") + "]\n" + keys(79, "a") + " = 1\nb = 2\n",
      "[[" + keys(79, "h") + "]]\n" + keys(3, "a") + " = 1\n[[" + keys(79, "h") + "]]\nb = 2\n",
      // Dotted keys inside inline tables do not nest them.
      "x = [{ " + keys(79, "a") + " = 1 }]\n",
      "x = { a.b = 1, a.c = [{ d.e = 2 }], f = { g = 3 } }\n",
  };
  // Each case must parse, its output must parse again, and that second parse must write the same
  // text.
  for (const auto& text : cases) {
    auto doc = tarndns::toml::parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message << "\n" << text;
    auto written = tarndns::toml::write_document(*doc);
    ASSERT_TRUE(written.has_value());
    auto again = tarndns::toml::parse(*written);
    ASSERT_TRUE(again.has_value()) << again.error().message << "\n" << *written;
    // Written once more, the text is the same: nothing was lost or moved.
    EXPECT_EQ(tarndns::toml::write_document(*again), written) << text;
  }
  // The deep tables follow the deepest header that fits, as dotted keys.
  auto doc = tarndns::toml::parse("[h.h]\n" + keys(79, "a") + " = 1\n");
  ASSERT_TRUE(doc.has_value());
  // With [h.h] and 79 dotted parts, the deepest header is h.h plus 77 `a` parts, 79 keys in all.
  // The last two parts stay as the dotted key `a.a`.
  EXPECT_TRUE(tarndns::toml::write_document(*doc)->ends_with("\n[h.h." + keys(77, "a") + "]\na.a = 1\n"));
  // A table read as inline stays inline, its dotted key and nested inline table written as given.
  EXPECT_EQ(*tarndns::toml::write_document(*tarndns::toml::parse("x = { a.b = 1, c = { d = 2 } }\n")),
            "x = { a.b = 1, c = { d = 2 } }\n");
}
