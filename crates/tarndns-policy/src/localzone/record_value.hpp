#pragma once
// Turning one configured record (type and value text) into a DNS record.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"

namespace tarndns::policy::detail {

// `rtype` as configured (any letter case). The error is the bare problem
// text ("unsupported record type 'SPF'", "invalid IPv4 ' 1.2.3.4'", …); the
// caller adds the zone and record names.
std::expected<dns::Record, std::string> build_record(const dns::Name& owner, std::uint32_t ttl,
                                                     std::string_view rtype, std::string_view value);

}  // namespace tarndns::policy::detail
