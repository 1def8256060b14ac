#pragma once
// The TOML text that `Config::digest` hashes (private to core; tests read it).

#include <string>

#include "tarndns/core/config.hpp"

namespace tarndns::core::config_detail {

// Empty when the configuration cannot be written as TOML.
std::string digest_text(const Config& config);

}  // namespace tarndns::core::config_detail
