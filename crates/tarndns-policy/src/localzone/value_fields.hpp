#pragma once
// Reading the fields of a configured record value: white-space separated
// fields and 16-bit decimal numbers.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarndns::policy::detail {

// Splits at runs of Unicode white space; leading and trailing white space
// yield no empty fields. `text` is UTF-8.
std::vector<std::string_view> split_fields(std::string_view text);

// Decimal 0..65535 with an optional leading '+'; nothing else around it.
std::optional<std::uint16_t> parse_u16(std::string_view text) noexcept;

}  // namespace tarndns::policy::detail
