#include "dnssec/crypto.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <ldns/ldns.h>
#include <openssl/evp.h>

#include "dnssec/names.hpp"

namespace tarndns::resolver::dnssec {
namespace {

struct RrListFree {
  void operator()(ldns_rr_list* l) const noexcept { ldns_rr_list_deep_free(l); }
};
struct RrFree {
  void operator()(ldns_rr* r) const noexcept { ldns_rr_free(r); }
};
using RrList = std::unique_ptr<ldns_rr_list, RrListFree>;
using Rr = std::unique_ptr<ldns_rr, RrFree>;

void put16(std::vector<std::uint8_t>& w, std::uint16_t v) {
  w.push_back(static_cast<std::uint8_t>(v >> 8));
  w.push_back(static_cast<std::uint8_t>(v));
}

// Our record as an ldns record, optionally under another owner name.
Rr to_ldns(const dns::Record& r, const dns::Name* owner = nullptr) {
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
  auto delta = static_cast<std::int32_t>(t - static_cast<std::uint32_t>(now));
  return now + delta;
}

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

}  // namespace

bool algorithm_supported(std::uint8_t a) noexcept {
  switch (a) {
    case 5: case 7: case 8: case 10: case 13: case 14: case 15: case 16: return true;
    default: return false;
  }
}

bool digest_supported(std::uint8_t d) noexcept { return digest_of(d) != nullptr; }

std::uint16_t key_tag(std::span<const std::uint8_t> k) noexcept {
  std::uint32_t ac = 0;
  for (std::size_t i = 0; i < k.size(); ++i) ac += (i & 1) ? k[i] : std::uint32_t{k[i]} << 8;
  ac += (ac >> 16) & 0xFFFF;
  return static_cast<std::uint16_t>(ac & 0xFFFF);
}

bool ds_matches(const dns::Record& ds, const dns::Record& dnskey) {
  auto d = read_ds(ds);
  auto k = read_dnskey(dnskey);
  if (!d || !k || !(ds.owner() == dnskey.owner())) return false;
  if (d->algorithm != k->algorithm || d->key_tag != key_tag(dnskey.rdata())) return false;
  const EVP_MD* md = digest_of(d->digest_type);
  if (!md) return false;
  auto owner = name_key(dnskey.owner());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), owner.data(), owner.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), dnskey.rdata().data(), dnskey.rdata().size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return false;
  return len == d->digest.size() && std::equal(out, out + len, d->digest.begin());
}

std::expected<Verified, std::string> verify_rrset(const RRset& set, std::span<const dns::Record> keys,
                                                  const dns::Name& zone, std::int64_t now) {
  Failure worst = Failure::None;
  std::string why = fmt::format("no signature by the zone's keys over {}", set.type.mnemonic());
  auto note = [&](Failure f, std::string text) {
    if (f > worst) {
      worst = f;
      why = std::move(text);
    }
  };
  const std::size_t owner_labels = set.owner.label_count();
  for (const auto& sig_record : set.signatures) {
    auto sig = read_rrsig(sig_record);
    if (!sig || sig->type_covered != set.type.value) continue;
    if (!(sig->signer == zone) || !is_at_or_below(set.owner, zone)) continue;
    if (!algorithm_supported(sig->algorithm)) continue;
    if (sig->labels > owner_labels) {
      note(Failure::Bad, fmt::format("RRSIG over {} has a labels field beyond its owner", set.type.mnemonic()));
      continue;
    }
    const auto inception = near_now(sig->inception, now);
    const auto expiration = near_now(sig->expiration, now);
    if (now > expiration + kClockSkew) {
      note(Failure::Window, fmt::format("RRSIG over {} expired", set.type.mnemonic()));
      continue;
    }
    if (now + kClockSkew < inception) {
      note(Failure::Window, fmt::format("RRSIG over {} not yet valid", set.type.mnemonic()));
      continue;
    }
    // A wildcard expansion is signed under the wildcard name.
    std::optional<dns::Name> signed_owner;
    if (sig->labels < owner_labels) signed_owner = wildcard_under(suffix_of(set.owner, sig->labels));
    RrList rrset(ldns_rr_list_new());
    bool converted = true;
    for (const auto& r : set.records) {
      auto rr = to_ldns(r, signed_owner ? &*signed_owner : nullptr);
      if (!rr) { converted = false; break; }
      ldns_rr_list_push_rr(rrset.get(), rr.release());
    }
    auto sig_rr = to_ldns(sig_record);
    if (!converted || !sig_rr) {
      note(Failure::Bad, "record not convertible for signature check");
      continue;
    }
    bool tried = false;
    for (const auto& key : keys) {
      auto k = read_dnskey(key);
      if (!k || k->algorithm != sig->algorithm || k->protocol != 3 || !k->zone_key()) continue;
      if (key_tag(key.rdata()) != sig->key_tag || !(key.owner() == zone)) continue;
      auto key_rr = to_ldns(key);
      if (!key_rr) continue;
      tried = true;
      RrList one(ldns_rr_list_new());
      ldns_rr_list_push_rr(one.get(), key_rr.release());
      ldns_rr_list* good = ldns_rr_list_new();
      auto status = ldns_verify_rrsig_keylist_notime(rrset.get(), sig_rr.get(), one.get(), good);
      ldns_rr_list_free(good);  // holds pointers into `one` only
      if (status == LDNS_STATUS_OK) {
        std::uint32_t ttl = sig->original_ttl;
        for (const auto& r : set.records) ttl = std::min(ttl, r.ttl());
        return Verified{sig->labels, expiration, ttl};
      }
    }
    if (tried)
      note(Failure::Bad, fmt::format("bad RRSIG over {}", set.type.mnemonic()));
    else
      note(Failure::NoKey, fmt::format("RRSIG over {} names no key of the zone", set.type.mnemonic()));
  }
  if (set.signatures.empty()) why = fmt::format("missing RRSIG over {}", set.type.mnemonic());
  return std::unexpected(std::move(why));
}

std::vector<std::uint8_t> nsec3_hash(const dns::Name& name, std::span<const std::uint8_t> salt,
                                     std::uint16_t iterations) {
  auto owner = name_key(name);
  std::vector<std::uint8_t> buf(owner.begin(), owner.end());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (unsigned i = 0; i <= iterations; ++i) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx.get(), buf.data(), buf.size());
    EVP_DigestUpdate(ctx.get(), salt.data(), salt.size());
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    buf.assign(md, md + len);
  }
  return buf;
}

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
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::vector<std::uint8_t> base32hex_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'v') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'V') v = c - 'A' + 10;
    else return {};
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
