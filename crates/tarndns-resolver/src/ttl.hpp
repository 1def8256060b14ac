#pragma once
// What a TTL from an upstream is worth here: one with the top bit set reads
// as zero (RFC 2181 section 8), and none is larger than a day, the usual
// resolver ceiling. The answer handed back and the entry cached both carry
// these TTLs, so a cached answer counts down from the same value a fresh
// one showed.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tarndns/dns/record.hpp"

namespace tarndns::resolver {

inline constexpr std::uint32_t kTtlCeiling = 86400;

constexpr std::uint32_t usable_ttl(std::uint32_t ttl) noexcept {
  if ((ttl & 0x80000000u) != 0) return 0;
  return std::min(ttl, kTtlCeiling);
}

inline void make_ttls_usable(std::vector<dns::Record>& records) {
  for (auto& r : records)
    if (const std::uint32_t usable = usable_ttl(r.ttl()); usable != r.ttl()) r.set_ttl(usable);
}

}  // namespace tarndns::resolver
