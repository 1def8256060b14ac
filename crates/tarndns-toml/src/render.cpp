// The positioned error text shared by the reader and the configuration
// mapping.
#include <algorithm>

#include "tarndns/toml/parse.hpp"

namespace tarndns::toml {
namespace {

// Characters in a UTF-8 byte run: every byte that is not a continuation
// byte starts one.
std::size_t count_chars(std::string_view bytes) {
  return static_cast<std::size_t>(std::count_if(
      bytes.begin(), bytes.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string render_error(std::string_view text, Span span, std::string_view message) {
  const std::size_t start = std::min(span.start, text.size());
  const std::size_t end = std::clamp(span.end, start, text.size());

  const std::size_t line_start = [&] {
    const std::size_t nl = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }();
  std::size_t line_end = text.find('\n', start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  const std::size_t line_number =
      1 + static_cast<std::size_t>(
              std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  const std::size_t chars_before = count_chars(text.substr(line_start, start - line_start));
  // One caret per byte of the span, cut at the line end, never none.
  const std::size_t cut = std::min(end, line_start + line.size());
  const std::size_t carets = cut > start ? cut - start : 1;

  const std::string number = std::to_string(line_number);
  const std::string gutter(number.size() + 1, ' ');

  std::string out =
      "TOML parse error at line " + number + ", column " + std::to_string(chars_before + 1) + "\n";
  out += gutter + "|\n";
  out += number + " | ";
  out += line;
  out += "\n";
  out += gutter + "|" + std::string(chars_before + 1, ' ') + std::string(carets, '^') + "\n";
  out += message;
  out += "\n";
  return out;
}

}  // namespace tarndns::toml
