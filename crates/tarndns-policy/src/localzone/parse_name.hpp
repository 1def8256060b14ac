#pragma once
// Configured names (record targets, hosts) as DNS names.

#include <expected>
#include <string>
#include <string_view>

#include "tarndns/dns/name.hpp"

namespace tarndns::policy {

// A configured target or host as an absolute DNS name: normalised, then made
// fully qualified ("web" is the top-level name web, not a name in the zone).
// Fails with "invalid name '<text>'".
std::expected<dns::Name, std::string> parse_name(std::string_view text);

}  // namespace tarndns::policy
