#pragma once
// The hash of a question (name without regard to letter case, type, class)
// that the answer cache and the merging of identical misses both key on.

#include <cstdint>

#include "tarndns/dns/name.hpp"
#include "tarndns/dns/rtype.hpp"

namespace tarndns::resolver {

inline std::uint8_t ascii_lower(std::uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
}

inline std::uint64_t question_hash(const dns::Name& name, dns::RType type, std::uint16_t qclass) noexcept {
  // FNV-1a over the lower-cased wire name, then type and class.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (auto c : name.wire()) {
    h ^= ascii_lower(c);
    h *= 0x100000001b3ull;
  }
  h ^= (std::uint64_t{type.value} << 16) | qclass;
  h *= 0x100000001b3ull;
  return h ^ (h >> 29);
}

}  // namespace tarndns::resolver
