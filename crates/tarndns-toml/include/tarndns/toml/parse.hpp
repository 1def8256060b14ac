#pragma once
// Parsing a whole TOML 1.0 text into a document tree, and rendering a
// positioned error the way the configuration reader shows it.

#include <expected>
#include <string>
#include <string_view>

#include "tarndns/toml/document.hpp"

namespace tarndns::toml {

// A syntax or structure error: the message (one to three lines, no
// trailing line break) and the position where the reader stopped (one
// character; an empty range at the end of the text).
struct ParseError {
  std::string message;
  Span span;
};

// Arrays and inline tables may nest, and dotted keys may have, fewer than
// this many levels.
inline constexpr std::size_t kRecursionLimit = 80;

// The root table of the document, or the first error met.
std::expected<Item, ParseError> parse(std::string_view text);

// Five parts, each ending with a line break:
//   TOML parse error at line L, column C
//   <gutter>|
//   L | <the line>
//   <gutter>| ^^^
//   <message>
// The column counts characters (not bytes) from the start of the line.
// The carets cover the span's bytes, cut at the end of the line and never
// fewer than one.
std::string render_error(std::string_view text, Span span, std::string_view message);

}  // namespace tarndns::toml
