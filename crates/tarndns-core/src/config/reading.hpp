#pragma once
// Mapping a TOML text onto the configuration model (private to core).

#include <expected>
#include <string>
#include <string_view>

#include "tarndns/core/config.hpp"

namespace tarndns::core::config_detail {

// The mapped configuration (every field set, from the text or its default)
// or the first problem met, already rendered with its position (several
// lines, ending with a line break).
std::expected<Config, std::string> read_toml(std::string_view text);

// Plain decimal with the fewest digits that read back, ".0" when there is
// no decimal point; "inf", "-inf", "NaN".
std::string describe_float(double value);

}  // namespace tarndns::core::config_detail
