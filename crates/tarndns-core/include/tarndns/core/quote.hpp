#pragma once
// A text shown in double quotes with escapes: \" \\ \n \r \t \0, other
// control characters as \u{hex}; every other byte (UTF-8 included) as is.
// Used for log field values and for the values named in configuration errors.

#include <string>
#include <string_view>

namespace tarndns::core {

void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

}  // namespace tarndns::core
