/*
 * Tests DNS names built from presentation text, from uncompressed wire form and from copies and
 * moves. from_text parses escapes and enforces the label and name size limits; to_text and
 * to_text_relative print it back; wire() exposes the label-length encoding that comparison and the
 * round-trip checks rely on. Equality folds only ASCII case, and the copy and move test crosses
 * the boundary between names stored inline and names stored on the heap.
 */
#include "tarndns/dns/name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarndns::dns {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Name, TextRoundTripsWithAndWithoutTrailingDot) {
  struct Case {
    // label_bytes counts label content without length bytes or the root, so example.com gives 7 +
    // 3 = 10.
    std::string_view input, text, relative;
    std::size_t labels, label_bytes;
  };
  const Case cases[] = {
      {"example.com", "example.com.", "example.com", 2, 10},
      {"example.com.", "example.com.", "example.com", 2, 10},
      {"WWW.Example.COM", "WWW.Example.COM.", "WWW.Example.COM", 3, 13},
      {".", ".", "", 0, 0},
      {"a", "a.", "a", 1, 1},
      {"a\\.b.c", "a\\.b.c.", "a\\.b.c", 2, 4},
      {"\\065bc.d", "Abc.d.", "Abc.d", 2, 4},
      {"sp\\032ace.x", "sp\\ ace.x.", "sp\\ ace.x", 2, 7},
      {"nul\\000.x", "nul\\000.x.", "nul\\000.x", 2, 5},
      {"hi\\255.x", "hi\\255.x.", "hi\\255.x", 2, 4},
      {"a@b$c;d.x", "a\\@b\\$c\\;d.x.", "a\\@b\\$c\\;d.x", 2, 8},
  };
  for (const auto& c : cases) {
    auto name = Name::from_text(c.input);
    ASSERT_TRUE(name) << c.input << ": " << name.error().message;
    EXPECT_EQ(name->to_text(), c.text) << c.input;
    EXPECT_EQ(name->to_text_relative(), c.relative) << c.input;
    EXPECT_EQ(name->label_count(), c.labels) << c.input;
    EXPECT_EQ(name->label_bytes(), c.label_bytes) << c.input;
    // Parsing the printed text again must give identical wire bytes, so escaping on output loses
    // nothing.
    auto again = Name::from_text(name->to_text());
    ASSERT_TRUE(again) << c.input;
    EXPECT_TRUE(
        std::equal(again->wire().begin(), again->wire().end(), name->wire().begin(), name->wire().end()))
        << c.input;
  }
}

TEST(Name, WireFormAndLabels) {
  auto name = Name::from_text("www.Example.com");
  ASSERT_TRUE(name);
  const std::vector<std::uint8_t> expected = {3,   'w', 'w', 'w', 7,   'E', 'x', 'a', 'm',
                                              'p', 'l', 'e', 3,   'c', 'o', 'm', 0};
  EXPECT_EQ(std::vector<std::uint8_t>(name->wire().begin(), name->wire().end()), expected);
  const auto labels = name->labels();
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[1], "Example");
  EXPECT_TRUE(Name().is_root());
  EXPECT_TRUE(Name().labels().empty());
}

TEST(Name, RejectsBadText) {
  const std::string long_label(64, 'a');
  const std::string label63(63, 'a');
  // 4 labels of 63 plus separators: 4*64 + 1 = 257 bytes of wire form.
  const std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63;
  // In order: empty text, an empty label, a leading dot, a dangling backslash, a short decimal
  // escape, an escape above 255, a 64-byte label and a 257-byte name.
  for (const std::string& bad :
       {std::string(""), std::string("a..b"), std::string(".a"), std::string("a\\"), std::string("a\\25"),
        std::string("a\\256.b"), long_label + ".com", too_long}) {
    EXPECT_FALSE(Name::from_text(bad)) << bad;
  }
  EXPECT_TRUE(Name::from_text(label63 + ".com"));
  // 255 bytes exactly: three 63-byte labels and one of 61.
  const std::string fits = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  auto name = Name::from_text(fits);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->wire().size(), 255u);
  // One more byte makes the wire form 256 bytes, one past the limit.
  EXPECT_FALSE(Name::from_text(fits + "b"));
}

TEST(Name, FromWireAcceptsExactlyOneUncompressedName) {
  // A name from wire is only accepted when its root label is the last byte of the input.
  EXPECT_TRUE(Name::from_wire(bytes(std::string("\3com\0", 5))));
  EXPECT_TRUE(Name::from_wire(std::vector<std::uint8_t>{0}));
  EXPECT_FALSE(Name::from_wire(bytes(std::string("\3com", 4))));         // no root label
  EXPECT_FALSE(Name::from_wire(bytes(std::string("\3com\0\0", 6))));     // trailing byte
  EXPECT_FALSE(Name::from_wire(std::vector<std::uint8_t>{0xC0, 0x0C}));  // pointer
  EXPECT_FALSE(Name::from_wire(std::vector<std::uint8_t>{}));
  EXPECT_FALSE(Name::from_wire(std::vector<std::uint8_t>{5, 'a', 0}));  // label overruns
}

TEST(Name, EqualityIgnoresAsciiCaseOnly) {
  auto a = Name::from_text("WWW.Example.COM.");
  auto b = Name::from_text("www.example.com");
  auto c = Name::from_text("www.example.co");
  auto d = Name::from_text("www.example.com.x");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
  EXPECT_FALSE(*a == *d);
  EXPECT_EQ(a->to_lower().to_text(), "www.example.com.");
  // Bytes above ASCII are not folded.
  EXPECT_FALSE(*Name::from_text("\\196.x") == *Name::from_text("\\228.x"));
}

// Short names live in place and long ones on the heap: every copy, move and
// assignment between the two kinds keeps the exact bytes, and a moved-from
// name is the root.
TEST(Name, CopiesAndMovesKeepTheBytesOfShortAndLongNames) {
  const std::string long_label(63, 'L');
  const std::vector<std::string> texts = {
      ".",
      "Www.Example.COM.",
      std::string(Name::kInlineWire - 2, 'a') + ".",  // wire form exactly kInlineWire bytes
      std::string(Name::kInlineWire - 1, 'a') + ".",  // one byte past it
      long_label + "." + long_label + "." + long_label + "." + std::string(61, 'x') + ".",  // 255 bytes
  };
  // Each text is copied and moved over each text, so every pair of inline and heap storage, both
  // ways, gets its copy and its assignment.
  for (const auto& from : texts) {
    for (const auto& to : texts) {
      auto a = Name::from_text(from);
      auto b = Name::from_text(to);
      ASSERT_TRUE(a && b) << from << " / " << to;
      const auto expected = std::vector<std::uint8_t>(a->wire().begin(), a->wire().end());
      Name copy(*a);
      EXPECT_EQ(std::vector<std::uint8_t>(copy.wire().begin(), copy.wire().end()), expected);
      *b = copy;  // copy-assign over a name of the other kind
      EXPECT_EQ(std::vector<std::uint8_t>(b->wire().begin(), b->wire().end()), expected);
      EXPECT_EQ(b->to_text(), a->to_text());
      Name moved(std::move(copy));
      // The moved-from name must read as the root.
      EXPECT_TRUE(copy.is_root());
      EXPECT_EQ(moved, *a);
      auto c = Name::from_text(to);
      *c = std::move(moved);  // move-assign over a name of the other kind
      EXPECT_TRUE(moved.is_root());
      EXPECT_EQ(std::vector<std::uint8_t>(c->wire().begin(), c->wire().end()), expected);
      // `c` holds the mixed-case copy, and to_lower still equals `a` because equality ignores
      // ASCII case.
      EXPECT_EQ(c->to_lower(), *a);
    }
  }
  EXPECT_EQ(Name::from_text(texts.back())->wire().size(), 255u);
}

}  // namespace
}  // namespace tarndns::dns
