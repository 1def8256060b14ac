/*
 * Checks DNSSEC signatures, DS digests and NSEC3 hashes by turning record data into what ldns and
 * OpenSSL take. verify_rrset screens each RRSIG by type covered, signer, labels, algorithm and
 * validity window, then picks candidate ZoneKeys by tag and algorithm. For each RRSIG it rebuilds
 * the signed data in canonical form through ldns (to_ldns, signed_data) and lets signature_holds
 * run OpenSSL, spending one Budget unit per attempt. parse_keys turns DNSKEYs into EVP_PKEY
 * handles once, shared between copies of a ZoneKey. key_tag, ds_matches, nsec3_hash and the
 * base32hex pair work on record bytes alone.
 */
#include "dnssec/crypto.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <ldns/ldns.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "dnssec/names.hpp"
#include "tarndns/dns/big_endian.hpp"

namespace tarndns::resolver::dnssec {
namespace {

struct RrFree {
  void operator()(ldns_rr* r) const noexcept { ldns_rr_free(r); }
};
using Rr = std::unique_ptr<ldns_rr, RrFree>;

using dns::put16;

// Our record as an ldns record, optionally under another owner name.
Rr to_ldns(const dns::Record& r, const dns::Name* owner = nullptr) {
  // Builds the record's wire form by hand (owner, type, class, TTL as two 16-bit halves, rdlength,
  // rdata) so that ldns can parse it; a parse failure gives a null Rr, which signed_data turns
  // into an uncheckable signature.
  const dns::Name& o = owner ? *owner : r.owner();
  std::vector<std::uint8_t> w(o.wire().begin(), o.wire().end());
  put16(w, r.type().value);
  put16(w, r.rclass());
  put16(w, static_cast<std::uint16_t>(r.ttl() >> 16));
  put16(w, static_cast<std::uint16_t>(r.ttl()));
  auto d = r.rdata();
  put16(w, static_cast<std::uint16_t>(d.size()));
  w.insert(w.end(), d.begin(), d.end());
  ldns_rr* out = nullptr;
  size_t pos = 0;
  if (ldns_wire2rr(&out, w.data(), w.size(), &pos, LDNS_SECTION_ANSWER) != LDNS_STATUS_OK) return nullptr;
  return Rr(out);
}

// A 32-bit signature time read in serial arithmetic around `now` (RFC 4034 3.1.5).
std::int64_t near_now(std::uint32_t t, std::int64_t now) {
  // The wrapped difference read as signed picks the instant within 2^31 seconds of `now`: with now
  // = 2^32 + 10 and t = 5, 5 - 10 wraps to 2^32 - 5, read as -5, so the result is 2^32 + 5 rather
  // than 5.
  auto delta = static_cast<std::int32_t>(t - static_cast<std::uint32_t>(now));
  return now + delta;
}

// DS digest types; any other gives null, which makes ds_matches fail and digest_supported false.
const EVP_MD* digest_of(std::uint8_t type) {
  switch (type) {
    case 1: return EVP_sha1();
    case 2: return EVP_sha256();
    case 4: return EVP_sha384();
    default: return nullptr;
  }
}

// How telling a failure is, to report the best one.
enum class Failure { None, NoKey, Window, Bad };

struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};

// Imports a public key of OpenSSL key type `type` from a parameter list; any failure of context
// creation or import yields null, so callers only test the pointer.
std::shared_ptr<EVP_PKEY> from_params(const char* type, OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  return std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
}

// Significant bits of a big-endian number.
std::size_t bit_length(std::span<const std::uint8_t> n) {
  // Leading zero bytes carry no bits: {0x00, 0x01, 0x00} skips one byte and gives (3 - 1 - 1) * 8
  // + bit_width(0x01) = 9.
  std::size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  // An empty or all-zero number has length 0.
  if (i == n.size()) return 0;
  return (n.size() - i - 1) * 8 + static_cast<std::size_t>(std::bit_width(n[i]));
}

// An RSA key that no signer should use is a verification cost without a
// purpose: a long exponent or a modulus beyond what signers generate.
bool rsa_within_bounds(std::span<const std::uint8_t> exponent, std::span<const std::uint8_t> modulus) {
  // Both limits count significant bits, so zero padding in the key field does not count against
  // them; the exponent may have up to 32 bits.
  return bit_length(exponent) <= kMaxRsaExponentBytes * 8 && bit_length(modulus) <= kMaxRsaModulusBits;
}

// The OpenSSL public key of a DNSKEY's key field (RFC 3110, 6605, 8080).
std::shared_ptr<EVP_PKEY> public_key(std::uint8_t algorithm, std::span<const std::uint8_t> k) {
  switch (algorithm) {
    case 5:
    case 7:
    case 8:
    case 10: {
      if (k.empty()) return nullptr;
      // RFC 3110 layout: one byte of exponent length, or a zero byte and then a two-byte length,
      // followed by the exponent and then the modulus.
      std::size_t exp_len = k[0], at = 1;
      if (exp_len == 0) {
        if (k.size() < 3) return nullptr;
        // Example: a key field starting {0x00, 0x01, 0x00} has a 256-byte exponent that begins at
        // offset 3.
        exp_len = (std::size_t{k[1]} << 8) | k[2];
        at = 3;
      }
      // `>=` demands at least one modulus byte after the exponent; a zero exponent length is
      // refused too.
      if (exp_len == 0 || at + exp_len >= k.size()) return nullptr;
      // Oversized keys are refused before any bignum work and end with a null pkey, exactly like
      // an unsupported algorithm.
      if (!rsa_within_bounds(k.subspan(at, exp_len), k.subspan(at + exp_len))) return nullptr;
      std::unique_ptr<BIGNUM, decltype(&BN_free)> e(
          BN_bin2bn(k.data() + at, static_cast<int>(exp_len), nullptr), BN_free);
      std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
          BN_bin2bn(k.data() + at + exp_len, static_cast<int>(k.size() - at - exp_len), nullptr), BN_free);
      std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                          OSSL_PARAM_BLD_free);
      if (!e || !n || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), "n", n.get()) != 1 ||
          OSSL_PARAM_BLD_push_BN(bld.get(), "e", e.get()) != 1)
        return nullptr;
      std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                     OSSL_PARAM_free);
      return params ? from_params("RSA", params.get()) : nullptr;
    }
    case 13:
    case 14: {
      // The ECDSA key field is X then Y, 32 bytes each for P-256 and 48 each for P-384; any other
      // length is refused.
      const std::size_t size = algorithm == 13 ? 64 : 96;
      if (k.size() != size) return nullptr;
      // The 0x04 prefix makes the bytes an uncompressed SEC1 point, the form the "pub" parameter
      // takes.
      std::vector<unsigned char> point{0x04};
      point.insert(point.end(), k.begin(), k.end());
      // The group name goes into a writable buffer because OSSL_PARAM_construct_utf8_string takes
      // a non-const char pointer; it and `point` stay alive until from_params returns.
      char group[16];
      std::snprintf(group, sizeof group, "%s", algorithm == 13 ? "prime256v1" : "secp384r1");
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", group, 0),
                             OSSL_PARAM_construct_octet_string("pub", point.data(), point.size()),
                             OSSL_PARAM_END};
      return from_params("EC", params);
    }
    case 15:
    case 16: {
      // Ed25519 and Ed448 keys are the raw key bytes; OpenSSL returns null for a wrong length.
      EVP_PKEY* key = EVP_PKEY_new_raw_public_key(algorithm == 15 ? EVP_PKEY_ED25519 : EVP_PKEY_ED448,
                                                  nullptr, k.data(), k.size());
      if (!key) return nullptr;
      return std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
    }
    default: return nullptr;
  }
}

// The hash paired with each algorithm for EVP_DigestVerifyInit; null also reaches OpenSSL for
// EdDSA, whose one-shot verification takes no separate digest.
const EVP_MD* signature_digest(std::uint8_t algorithm) {
  switch (algorithm) {
    case 5:
    case 7: return EVP_sha1();
    case 8:
    case 13: return EVP_sha256();
    case 10: return EVP_sha512();
    case 14: return EVP_sha384();
    default: return nullptr;  // EdDSA hashes by itself
  }
}

// RFC 4034 3.1.8.1: the RRSIG data without its signature, then the RRset
// in canonical form (owner and embedded names lower-cased by ldns, the
// original TTL, records in canonical order, duplicates dropped).
std::optional<std::vector<std::uint8_t>> signed_data(const RRset& set, const dns::Record& sig_record,
                                                     const Rrsig& sig) {
  // The first 18 bytes of RRSIG rdata are the fixed fields from type covered to key tag; the
  // signer name that follows is appended as name_key gives it, not copied from the rdata.
  std::vector<std::uint8_t> out(sig_record.rdata().begin(), sig_record.rdata().begin() + 18);
  auto signer = name_key(sig.signer);
  out.insert(out.end(), signer.begin(), signer.end());
  // A wildcard expansion is signed under the wildcard name.
  std::optional<dns::Name> signed_owner;
  // Fewer RRSIG labels than owner labels means a wildcard expansion: owner a.b.example. (3 labels)
  // with labels 2 is signed as *.b.example.
  if (sig.labels < set.owner.label_count()) signed_owner = wildcard_under(suffix_of(set.owner, sig.labels));
  const dns::Name& owner = signed_owner ? *signed_owner : set.owner;
  // Every record shares this owner, so each canonical record starts with the same header of owner,
  // type, class, TTL and rdlength (10 bytes after the name); the rdata follows it.
  const std::size_t header = owner.wire().size() + 10;
  std::vector<std::vector<std::uint8_t>> records;
  records.reserve(set.records.size());
  std::unique_ptr<ldns_buffer, decltype(&ldns_buffer_free)> buf(ldns_buffer_new(512), ldns_buffer_free);
  for (const auto& r : set.records) {
    auto rr = to_ldns(r, &owner);
    if (!rr || !buf) return std::nullopt;
    // The signature covers the original TTL from the RRSIG, not the TTL the record arrived with.
    ldns_rr_set_ttl(rr.get(), sig.original_ttl);
    ldns_buffer_clear(buf.get());
    if (ldns_rr2buffer_wire_canonical(buf.get(), rr.get(), LDNS_SECTION_ANSWER) != LDNS_STATUS_OK)
      return std::nullopt;
    const auto* b = ldns_buffer_begin(buf.get());
    std::size_t len = ldns_buffer_position(buf.get());
    // Guarantees the header offset used by rdata_less lies inside each record.
    if (len < header) return std::nullopt;
    records.emplace_back(b, b + len);
  }
  // Canonical RRset order compares only the rdata as unsigned bytes; the headers are identical
  // anyway.
  auto rdata_less = [&](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    return std::lexicographical_compare(a.begin() + static_cast<std::ptrdiff_t>(header), a.end(),
                                        b.begin() + static_cast<std::ptrdiff_t>(header), b.end());
  };
  std::sort(records.begin(), records.end(), rdata_less);
  // After sorting, byte-identical records sit next to each other, so unique drops the duplicates
  // the signer never saw.
  records.erase(std::unique(records.begin(), records.end()), records.end());
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// The signature field as OpenSSL wants it: DER for ECDSA, raw otherwise.
std::vector<unsigned char> signature_bytes(std::uint8_t algorithm, std::span<const std::uint8_t> raw) {
  // RSA and EdDSA signature fields pass through unchanged.
  if (algorithm != 13 && algorithm != 14) return {raw.begin(), raw.end()};
  // The ECDSA field is r then s, 32 or 48 bytes each; any other size gives an empty result, which
  // signature_holds treats as failure.
  const std::size_t half = algorithm == 13 ? 32 : 48;
  if (raw.size() != 2 * half) return {};
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(raw.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr);
  // Once ECDSA_SIG_set0 succeeds, the signature owns r and s; on failure they are freed here, and
  // BN_free of null does nothing.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  unsigned char* der = nullptr;
  // i2d_ECDSA_SIG allocates the DER buffer, which is copied out and freed with OPENSSL_free.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return {};
  std::vector<unsigned char> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

bool signature_holds(const ZoneKey& key, const dns::Record& sig_record,
                     const std::vector<std::uint8_t>& data) {
  // Skips the 18 fixed bytes and then the signer's labels (a length byte plus that many bytes
  // each) to reach the signature field.
  auto rdata = sig_record.rdata();
  std::size_t at = 18;
  while (at < rdata.size() && rdata[at] != 0) at += rdata[at] + 1u;
  ++at;  // the signer's root label
  // A signature field that is missing or empty is rejected before OpenSSL sees it.
  if (at >= rdata.size()) return false;
  auto sig = signature_bytes(key.algorithm, rdata.subspan(at));
  if (sig.empty()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, signature_digest(key.algorithm), nullptr, key.pkey.get()) != 1)
    return false;
  // Only a return of 1 is a valid signature; 0 (mismatch) and negative values (errors) both count
  // as false.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

}  // namespace

// Exactly the algorithms public_key can build keys for.
bool algorithm_supported(std::uint8_t a) noexcept {
  switch (a) {
    case 5:
    case 7:
    case 8:
    case 10:
    case 13:
    case 14:
    case 15:
    case 16: return true;
    default: return false;
  }
}

bool digest_supported(std::uint8_t d) noexcept { return digest_of(d) != nullptr; }

std::uint16_t key_tag(std::span<const std::uint8_t> k) noexcept {
  std::uint32_t ac = 0;
  // Even-indexed bytes add into the high octet and odd-indexed into the low: {0x01, 0x02, 0x03}
  // sums to 0x0102 + 0x0300 = 0x0402.
  for (std::size_t i = 0; i < k.size(); ++i) ac += (i & 1) ? k[i] : std::uint32_t{k[i]} << 8;
  // Folds the carry above 16 bits back in once; the sum of the fold is then truncated to 16 bits.
  ac += (ac >> 16) & 0xFFFF;
  return static_cast<std::uint16_t>(ac & 0xFFFF);
}

bool ds_matches(const dns::Record& ds, const dns::Record& dnskey) {
  auto d = read_ds(ds);
  auto k = read_dnskey(dnskey);
  // A DS only names a key of its own owner, so differing owners fail before any hashing.
  if (!d || !k || !(ds.owner() == dnskey.owner())) return false;
  if (d->algorithm != k->algorithm || d->key_tag != key_tag(dnskey.rdata())) return false;
  const EVP_MD* md = digest_of(d->digest_type);
  if (!md) return false;
  auto owner = name_key(dnskey.owner());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest covers the owner as name_key gives it, followed by the whole DNSKEY rdata.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), owner.data(), owner.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), dnskey.rdata().data(), dnskey.rdata().size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return false;
  // The length check rejects a digest of a different length before bytes are compared.
  return len == d->digest.size() && std::equal(out, out + len, d->digest.begin());
}

bool key_supported(const dns::Record& dnskey) {
  auto k = read_dnskey(dnskey);
  // subspan(4) skips flags, protocol and algorithm to reach the key field.
  return k && algorithm_supported(k->algorithm) && public_key(k->algorithm, dnskey.rdata().subspan(4));
}

std::vector<ZoneKey> parse_keys(std::span<const dns::Record> dnskeys) {
  std::vector<ZoneKey> out;
  out.reserve(dnskeys.size());
  for (const auto& r : dnskeys) {
    auto k = read_dnskey(r);
    if (!k) continue;
    // A key whose algorithm is unsupported or refused stays in the list with a null pkey, so
    // verify_rrset can tell that a signature's tag names a key it will not use.
    ZoneKey z{r, key_tag(r.rdata()), k->algorithm, k->protocol == 3 && k->zone_key(), nullptr};
    if (algorithm_supported(k->algorithm)) z.pkey = public_key(k->algorithm, r.rdata().subspan(4));
    out.push_back(std::move(z));
  }
  return out;
}

std::expected<Verified, std::string> verify_rrset(const RRset& set, std::span<const dns::Record> keys,
                                                  const dns::Name& zone, std::int64_t now) {
  // Parses the keys again on every call; the ZoneKey overload reuses keys parsed once.
  auto parsed = parse_keys(keys);
  return verify_rrset(set, std::span<const ZoneKey>(parsed), zone, now);
}

std::expected<Verified, std::string> verify_rrset(const RRset& set, std::span<const ZoneKey> keys,
                                                  const dns::Name& zone, std::int64_t now) {
  // A fresh budget limits only this one RRset.
  Budget own;
  return verify_rrset(set, keys, zone, now, own);
}

std::expected<Verified, std::string> verify_rrset(const RRset& set, std::span<const ZoneKey> keys,
                                                  const dns::Name& zone, std::int64_t now, Budget& budget) {
  // note keeps the first text of the highest rank reached (None < NoKey < Window < Bad), so a bad
  // signature outranks a missing key or an expired window.
  Failure worst = Failure::None;
  std::string why = fmt::format("no signature by the zone's keys over {}", set.type.mnemonic());
  auto note = [&](Failure f, std::string text) {
    if (f > worst) {
      worst = f;
      why = std::move(text);
    }
  };
  const std::size_t owner_labels = set.owner.label_count();
  unsigned signatures_tried = 0;
  for (const auto& sig_record : set.signatures) {
    auto sig = read_rrsig(sig_record);
    // RRSIGs for another type, signer or algorithm are skipped without ranking as failures.
    if (!sig || sig->type_covered != set.type.value) continue;
    if (!(sig->signer == zone) || !is_at_or_below(set.owner, zone)) continue;
    if (!algorithm_supported(sig->algorithm)) continue;
    // A labels count above the owner's cannot describe any wildcard of it and would ask suffix_of
    // for more labels than exist.
    if (sig->labels > owner_labels) {
      note(Failure::Bad,
           fmt::format("RRSIG over {} has a labels field beyond its owner", set.type.mnemonic()));
      continue;
    }
    const auto inception = near_now(sig->inception, now);
    const auto expiration = near_now(sig->expiration, now);
    // Skew widens both ends of the window: with expiration 1000, now 1250 still passes and 1301
    // fails.
    if (now > expiration + kClockSkew) {
      note(Failure::Window, fmt::format("RRSIG over {} expired", set.type.mnemonic()));
      continue;
    }
    if (now + kClockSkew < inception) {
      note(Failure::Window, fmt::format("RRSIG over {} not yet valid", set.type.mnemonic()));
      continue;
    }
    // A key can check this signature only if it parsed, is a zone key owned by `zone`, and matches
    // the RRSIG's algorithm and tag.
    auto candidate = [&](const ZoneKey& key) {
      return key.pkey && key.zone_key && key.algorithm == sig->algorithm && key.tag == sig->key_tag &&
             key.dnskey.owner() == zone;
    };
    if (!std::ranges::any_of(keys, candidate)) {
      // Separates a tag that names a refused or unsupported key from one that names no key at all.
      if (std::ranges::any_of(keys, [&](const ZoneKey& k) { return k.tag == sig->key_tag && !k.pkey; }))
        note(Failure::NoKey, fmt::format("RRSIG over {} made with a key that is not supported or refused",
                                         set.type.mnemonic()));
      else
        note(Failure::NoKey, fmt::format("RRSIG over {} names no key of the zone", set.type.mnemonic()));
      continue;
    }
    // Only signatures with a candidate key count; the next one after the cap ends the loop and
    // overrides every earlier reason.
    if (signatures_tried == kMaxSignaturesPerSet) {
      // Says more than the failure of any one of those tried.
      worst = Failure::Bad;
      why = fmt::format("no valid RRSIG over {} among the first {} tried", set.type.mnemonic(),
                        kMaxSignaturesPerSet);
      break;
    }
    ++signatures_tried;
    auto data = signed_data(set, sig_record, *sig);
    if (!data) {
      note(Failure::Bad, fmt::format("RRSIG over {} not checkable", set.type.mnemonic()));
      continue;
    }
    // Key tags can collide, so each signature tries at most kMaxKeysPerSignature of the matching
    // keys.
    unsigned keys_tried = 0;
    for (const auto& key : keys) {
      if (!candidate(key)) continue;
      if (keys_tried == kMaxKeysPerSignature) break;
      ++keys_tried;
      // An exhausted budget ends the whole verification, not just this signature, and the error is
      // the limit's description.
      if (!budget.spend_signature()) return std::unexpected(std::string(Budget::describe(budget.exhausted)));
      if (signature_holds(key, sig_record, *data)) {
        std::uint32_t ttl = sig->original_ttl;
        // The TTL returned is the least of the original TTL and every record's TTL.
        for (const auto& r : set.records) ttl = std::min(ttl, r.ttl());
        return Verified{sig->labels, expiration, ttl};
      }
    }
    // Reached when every tried key failed or the key cap cut the loop short.
    note(Failure::Bad, fmt::format("bad RRSIG over {}", set.type.mnemonic()));
  }
  // With no RRSIG at all, this message replaces any other reason.
  if (set.signatures.empty()) why = fmt::format("missing RRSIG over {}", set.type.mnemonic());
  return std::unexpected(std::move(why));
}

std::vector<std::uint8_t> nsec3_hash(const dns::Name& name, std::span<const std::uint8_t> salt,
                                     std::uint16_t iterations) {
  auto owner = name_key(name);
  std::vector<std::uint8_t> buf(owner.begin(), owner.end());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The first round hashes the owner name and salt, each later one the previous digest and salt:
  // iterations 0 means one SHA-1, and every round yields 20 bytes.
  for (unsigned i = 0; i <= iterations; ++i) {
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
    EVP_DigestUpdate(ctx.get(), salt.data(), salt.size());
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    buf.assign(md, md + len);
  }
  return buf;
}

// Emits 5-bit groups, most significant first, padding the final group with zero bits and adding no
// '='; a 20-byte hash gives 32 characters.
std::string base32hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Example: a single byte leaves 3 bits after one character, and they become the top bits of a
  // second one.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

// Accepts either case; bits that do not fill a whole byte at the end are dropped, so 32 characters
// give 20 bytes, and any character outside the alphabet gives an empty result.
std::vector<std::uint8_t> base32hex_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'v')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'V')
      v = c - 'A' + 10;
    else
      return {};
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace tarndns::resolver::dnssec
