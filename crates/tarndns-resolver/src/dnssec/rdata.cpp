/*
 * Reads the fixed fields of RRSIG, DNSKEY, DS, NSEC and NSEC3 RDATA, checking lengths before each
 * read and returning nullopt on anything truncated or malformed. The spans in the results point
 * into the record's own data, so the record must outlive them. read_name and well_formed_bitmap
 * check the variable-length parts. bitmap_has then answers type questions against a bitmap that
 * has already been checked. group_rrsets builds sets in two passes, first the data records and
 * then the RRSIGs, so a signature joins its set whichever comes first in the section.
 */
#include "dnssec/rdata.hpp"

#include "tarndns/dns/big_endian.hpp"

namespace tarndns::resolver::dnssec {
namespace {

// Reads without a bounds check, so every caller verifies the data length first.
std::uint16_t get16(std::span<const std::uint8_t> d, std::size_t at) { return dns::get16(d.data() + at); }
std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t at) {
  // Assembles four octets in network (big-endian) order.
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}

// An uncompressed name at `at`: the name and the offset after it.
std::optional<std::pair<dns::Name, std::size_t>> read_name(std::span<const std::uint8_t> d, std::size_t at) {
  std::size_t start = at;
  while (at < d.size()) {
    std::uint8_t len = d[at];
    if (len == 0) {
      auto n = dns::Name::from_wire(d.subspan(start, at + 1 - start));
      if (!n) return std::nullopt;
      // For d = 3 'c' 'o' 'm' 0 with at = 0, this returns "com" and 5, the offset just past the
      // root octet.
      return std::pair{std::move(*n), at + 1};
    }
    // Any length above 63 is rejected, and that includes compression pointers, whose top two bits
    // are set.
    if (len > 63) return std::nullopt;
    at += len + 1u;
  }
  return std::nullopt;
}

bool well_formed_bitmap(std::span<const std::uint8_t> b) {
  std::size_t at = 0;
  while (at < b.size()) {
    if (at + 2 > b.size()) return false;
    std::uint8_t len = b[at + 1];
    // Each window block is a window number, a length from 1 to 32 and that many bytes. An empty
    // bitmap passes the check.
    if (len == 0 || len > 32 || at + 2 + len > b.size()) return false;
    at += 2u + len;
  }
  return true;
}

}  // namespace

std::optional<Rrsig> read_rrsig(const dns::Record& r) {
  if (r.type() != dns::RType::RRSIG) return std::nullopt;
  auto d = r.rdata();
  // The 18 fixed octets hold type covered, algorithm, labels, original TTL, expiration, inception
  // and key tag. The signer name at offset 18 needs at least its root octet, hence 19.
  if (d.size() < 19) return std::nullopt;
  auto signer = read_name(d, 18);
  if (!signer || signer->second >= d.size()) return std::nullopt;  // a signature must follow
  return Rrsig{get16(d, 0), d[2],         d[3],         get32(d, 4),
               get32(d, 8), get32(d, 12), get16(d, 16), std::move(signer->first)};
}

std::optional<Dnskey> read_dnskey(const dns::Record& r) {
  if (r.type() != dns::RType::DNSKEY) return std::nullopt;
  auto d = r.rdata();
  // Needs the 4 fixed octets plus at least one byte of public key.
  if (d.size() < 5) return std::nullopt;
  return Dnskey{get16(d, 0), d[2], d[3]};
}

std::optional<Ds> read_ds(const dns::Record& r) {
  if (r.type() != dns::RType::DS) return std::nullopt;
  auto d = r.rdata();
  // Needs the 4 fixed octets plus at least one digest byte; the rest of the data becomes the
  // digest.
  if (d.size() < 5) return std::nullopt;
  return Ds{get16(d, 0), d[2], d[3], d.subspan(4)};
}

std::optional<Nsec> read_nsec(const dns::Record& r) {
  if (r.type() != dns::RType::NSEC) return std::nullopt;
  auto d = r.rdata();
  auto next = read_name(d, 0);
  if (!next) return std::nullopt;
  auto bitmap = d.subspan(next->second);
  if (!well_formed_bitmap(bitmap)) return std::nullopt;
  return Nsec{std::move(next->first), bitmap};
}

std::optional<Nsec3> read_nsec3(const dns::Record& r) {
  if (!(r.type() == kNsec3)) return std::nullopt;
  auto d = r.rdata();
  if (d.size() < 5) return std::nullopt;
  Nsec3 n;
  n.hash_algorithm = d[0];
  n.flags = d[1];
  n.iterations = get16(d, 2);
  std::size_t salt_len = d[4];
  // Makes sure the hash-length octet after the salt exists; with salt_len 0 it sits at d[5] and
  // the hash starts at offset 6.
  if (5 + salt_len + 1 > d.size()) return std::nullopt;
  n.salt = d.subspan(5, salt_len);
  std::size_t hash_len = d[5 + salt_len];
  std::size_t at = 6 + salt_len;
  if (hash_len == 0 || at + hash_len > d.size()) return std::nullopt;
  n.next_hash = d.subspan(at, hash_len);
  n.bitmap = d.subspan(at + hash_len);
  if (!well_formed_bitmap(n.bitmap)) return std::nullopt;
  return n;
}

bool bitmap_has(std::span<const std::uint8_t> b, std::uint16_t type) {
  const std::uint8_t window = static_cast<std::uint8_t>(type >> 8);
  const std::uint8_t low = static_cast<std::uint8_t>(type & 0xff);
  std::size_t at = 0;
  while (at + 2 <= b.size()) {
    std::uint8_t w = b[at], len = b[at + 1];
    // A block that runs past the end stops the search with false rather than reading beyond the
    // bitmap.
    if (at + 2 + len > b.size()) return false;
    if (w == window) {
      std::size_t byte = low / 8;
      if (byte >= len) return false;
      // For type 0x0102 the window is 1 and low is 2, so the result is bit 0x80 >> 2 = 0x20 of the
      // block's first byte. A window that is absent, or too short to reach the byte, means the
      // type is not listed.
      return (b[at + 2 + byte] & (0x80 >> (low % 8))) != 0;
    }
    at += 2u + len;
  }
  return false;
}

std::vector<RRset> group_rrsets(std::span<const dns::Record> section) {
  std::vector<RRset> sets;
  // A linear search, so grouping takes time quadratic in the number of sets.
  auto find = [&](const dns::Name& owner, dns::RType type, std::uint16_t cls) -> RRset* {
    for (auto& s : sets)
      if (s.type == type && s.rclass == cls && s.owner == owner) return &s;
    return nullptr;
  };
  for (const auto& r : section) {
    if (r.type() == dns::RType::RRSIG) continue;
    if (auto* s = find(r.owner(), r.type(), r.rclass()))
      s->records.push_back(r);
    else
      sets.push_back(RRset{r.owner(), r.type(), r.rclass(), {r}, {}});
  }
  for (const auto& r : section) {
    if (r.type() != dns::RType::RRSIG) continue;
    auto sig = read_rrsig(r);
    if (!sig) continue;
    // Signatures are matched by owner, class and the type they cover; one whose set is absent, or
    // whose RDATA cannot be read, is dropped.
    if (auto* s = find(r.owner(), dns::RType(sig->type_covered), r.rclass())) s->signatures.push_back(r);
  }
  return sets;
}

}  // namespace tarndns::resolver::dnssec
