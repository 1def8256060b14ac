#pragma once
// The fields of the DNSSEC record types, read from their wire data, and
// answer sections grouped into RRsets with the signatures that cover them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"

namespace tarndns::resolver::dnssec {

inline constexpr std::uint16_t kNsec3 = 50;

struct Rrsig {
  std::uint16_t type_covered = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t labels = 0;
  std::uint32_t original_ttl = 0;
  std::uint32_t expiration = 0;
  std::uint32_t inception = 0;
  std::uint16_t key_tag = 0;
  dns::Name signer;
};

struct Dnskey {
  std::uint16_t flags = 0;
  std::uint8_t protocol = 0;
  std::uint8_t algorithm = 0;
  bool zone_key() const noexcept { return (flags & 0x0100) != 0; }
};

struct Ds {
  std::uint16_t key_tag = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t digest_type = 0;
  std::span<const std::uint8_t> digest;  // inside the record's data
};

struct Nsec {
  dns::Name next;
  std::span<const std::uint8_t> bitmap;  // inside the record's data
};

struct Nsec3 {
  std::uint8_t hash_algorithm = 0;
  std::uint8_t flags = 0;
  std::uint16_t iterations = 0;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> next_hash;
  std::span<const std::uint8_t> bitmap;
  bool opt_out() const noexcept { return (flags & 0x01) != 0; }
};

std::optional<Rrsig> read_rrsig(const dns::Record& r);
std::optional<Dnskey> read_dnskey(const dns::Record& r);
std::optional<Ds> read_ds(const dns::Record& r);
std::optional<Nsec> read_nsec(const dns::Record& r);
std::optional<Nsec3> read_nsec3(const dns::Record& r);

// True when the type bitmap (RFC 4034 4.1.2) lists `type`.
bool bitmap_has(std::span<const std::uint8_t> bitmap, std::uint16_t type);

// Records of one owner, type and class, with the RRSIGs that cover them.
struct RRset {
  dns::Name owner;
  dns::RType type;
  std::uint16_t rclass = 0;
  std::vector<dns::Record> records;
  std::vector<dns::Record> signatures;
};

// RRsets in order of first appearance; RRSIGs join the set they cover and
// an RRSIG that covers nothing present is dropped.
std::vector<RRset> group_rrsets(std::span<const dns::Record> section);

}  // namespace tarndns::resolver::dnssec
