#pragma once
// The cryptographic primitives of validation: RRSIG checks (the RRset's
// canonical form by ldns, the signature by OpenSSL with keys parsed once),
// DS digests, key tags and NSEC3 hashes (OpenSSL).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "dnssec/budget.hpp"
#include "dnssec/rdata.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"

namespace tarndns::resolver::dnssec {

// Tolerated difference between our clock and the signer's, in seconds.
inline constexpr std::int64_t kClockSkew = 300;

// RSASHA1, RSASHA1-NSEC3-SHA1, RSASHA256, RSASHA512, ECDSAP256SHA256,
// ECDSAP384SHA384, ED25519, ED448.
bool algorithm_supported(std::uint8_t algorithm) noexcept;
// SHA-1, SHA-256, SHA-384.
bool digest_supported(std::uint8_t digest_type) noexcept;

// Keys no signer should use, refused as if their algorithm were unknown:
// they cost a validator far more than any honest signature needs.
inline constexpr std::size_t kMaxRsaModulusBits = 4096;
inline constexpr std::size_t kMaxRsaExponentBytes = 4;

// Signature work on one RRset: key tags collide by design, so a signature
// is tried with a few keys of its tag at most, and a few signatures at most.
inline constexpr unsigned kMaxKeysPerSignature = 4;
inline constexpr unsigned kMaxSignaturesPerSet = 4;

// A DNSKEY whose algorithm is supported and whose key is one we verify
// with (for RSA: modulus and exponent within the bounds above).
bool key_supported(const dns::Record& dnskey);

// RFC 4034 appendix B over a DNSKEY's data.
std::uint16_t key_tag(std::span<const std::uint8_t> dnskey_rdata) noexcept;

// True when `ds` names `dnskey` (owner `owner`): key tag, algorithm and
// digest all agree. An unsupported digest type never matches.
bool ds_matches(const dns::Record& ds, const dns::Record& dnskey);

// A DNSKEY with its public key parsed once for OpenSSL (null when the
// algorithm is not supported, the key is refused or its data is malformed).
struct ZoneKey {
  dns::Record dnskey;
  std::uint16_t tag = 0;
  std::uint8_t algorithm = 0;
  bool zone_key = false;  // protocol 3 and the zone-key flag
  std::shared_ptr<evp_pkey_st> pkey;
};
std::vector<ZoneKey> parse_keys(std::span<const dns::Record> dnskeys);

// What a verified RRset came with.
struct Verified {
  std::uint8_t labels = 0;      // of the signature that verified
  std::int64_t expiration = 0;  // Unix seconds
  std::uint32_t ttl = 0;        // min(RRset TTL, original TTL)
};

// Checks the RRset's signatures made by `zone` with one of `keys` (DNSKEY
// records) at Unix time `now`: signer, type covered, labels, key tag and
// algorithm, validity window (with `kClockSkew`), then the signature over
// the canonical RRset. The first signature that holds wins; otherwise the
// error says why the most telling one failed. At most
// `kMaxSignaturesPerSet` signatures and `kMaxKeysPerSignature` keys each
// reach the cryptography, and each attempt is spent from `budget`; when it
// runs out the error names the limit (and `budget.exhausted` says so).
std::expected<Verified, std::string> verify_rrset(const RRset& set, std::span<const ZoneKey> keys,
                                                  const dns::Name& zone, std::int64_t now, Budget& budget);
// As above, with a budget of its own.
std::expected<Verified, std::string> verify_rrset(const RRset& set, std::span<const ZoneKey> keys,
                                                  const dns::Name& zone, std::int64_t now);
std::expected<Verified, std::string> verify_rrset(const RRset& set, std::span<const dns::Record> keys,
                                                  const dns::Name& zone, std::int64_t now);

// The NSEC3 hash of `name` (RFC 5155 5): SHA-1, `iterations` extra rounds
// (`iterations` + 1 SHA-1 computations in all).
std::vector<std::uint8_t> nsec3_hash(const dns::Name& name, std::span<const std::uint8_t> salt,
                                     std::uint16_t iterations);
// Lower-case base32hex without padding: the first label of an NSEC3 owner.
std::string base32hex(std::span<const std::uint8_t> bytes);
// The raw hash in the first label of an NSEC3 owner, or empty when it is not base32hex.
std::vector<std::uint8_t> base32hex_decode(std::string_view text);

}  // namespace tarndns::resolver::dnssec
