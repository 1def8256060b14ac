#pragma once
// UTF-8 checks for text that comes from outside (environment, files, paths).

#include <string>
#include <string_view>

namespace tarndns::daemon {

// Length of the valid UTF-8 sequence at the start of `s` (1..4), or 0.
std::size_t utf8_sequence_length(std::string_view s) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// `s` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace tarndns::daemon
