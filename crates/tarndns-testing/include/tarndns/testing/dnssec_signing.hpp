/*
 * Builds DNSSEC test material in-process with ldns by converting records between dns::Record and
 * ldns through wire format. It parses presentation text into records and back, generates one zone
 * key, and signs single RRsets or whole zones. SigningKey owns one ldns_key, and that key is freed
 * only by its destructor. sign and signed_zone lend the key to a temporary key list and set the
 * list's count to zero before freeing the list. Signatures use the key's inception/expiration
 * window, which the constructor sets from one hour before now to one day after.
 */
#pragma once
// In-process DNSSEC signing for the validator tests and benchmark (ldns):
// keys, DS records, signed RRsets and whole signed zones as zone-file text.

#include <compare>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Before ldns, whose headers define `true` and `false` as macros.
#include "tarndns/dns/big_endian.hpp"
#include "tarndns/dns/record.hpp"

#include <ldns/ldns.h>

namespace tarndns::testing {

inline dns::Record from_ldns(const ldns_rr* rr) {
  const ldns_rdf* owner = ldns_rr_owner(rr);
  // The owner is taken from its wire bytes, while only the RDATA is serialized into the buffer, so
  // begin up to position is exactly the RDATA.
  auto name = dns::Name::from_wire({ldns_rdf_data(owner), ldns_rdf_size(owner)});
  ldns_buffer* buf = ldns_buffer_new(1024);
  ldns_rr_rdata2buffer_wire(buf, rr);
  std::vector<std::uint8_t> rdata(ldns_buffer_begin(buf), ldns_buffer_begin(buf) + ldns_buffer_position(buf));
  ldns_buffer_free(buf);
  return dns::Record(*name, dns::RType(ldns_rr_get_type(rr)), ldns_rr_get_class(rr), ldns_rr_ttl(rr),
                     std::move(rdata));
}

// Rebuilds a full wire RR (owner, type, class, TTL, RDLENGTH, RDATA) and has ldns parse it back.
inline ldns_rr* to_ldns(const dns::Record& r) {
  std::vector<std::uint8_t> w(r.owner().wire().begin(), r.owner().wire().end());
  auto put16 = [&](std::uint16_t v) { dns::put16(w, v); };
  put16(r.type().value);
  put16(r.rclass());
  // TTL goes out high half first, e.g. 300 becomes 0x0000 then 0x012C.
  put16(static_cast<std::uint16_t>(r.ttl() >> 16));
  put16(static_cast<std::uint16_t>(r.ttl()));
  put16(static_cast<std::uint16_t>(r.rdata().size()));
  w.insert(w.end(), r.rdata().begin(), r.rdata().end());
  ldns_rr* out = nullptr;
  size_t pos = 0;
  ldns_wire2rr(&out, w.data(), w.size(), &pos, LDNS_SECTION_ANSWER);
  return out;
}

// A record from presentation text ("www.example. 300 IN A 192.0.2.1").
inline dns::Record rr(const std::string& text) {
  ldns_rr* r = nullptr;
  // 3600 is the TTL used when the text omits one; origin and previous-owner pointers are null.
  if (ldns_rr_new_frm_str(&r, text.c_str(), 3600, nullptr, nullptr) != LDNS_STATUS_OK)
    throw std::runtime_error("bad record text: " + text);
  auto out = from_ldns(r);
  ldns_rr_free(r);
  return out;
}

inline std::string text_of(const dns::Record& r) {
  ldns_rr* l = to_ldns(r);
  char* s = ldns_rr2str(l);
  std::string out(s);
  free(s);
  ldns_rr_free(l);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Truncated to 32 bits, the width of RRSIG inception and expiration fields.
inline std::uint32_t unix_now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// One zone key (a CSK: flags 257) of `zone`.
class SigningKey {
 public:
  SigningKey(const std::string& zone, ldns_signing_algorithm alg = LDNS_SIGN_ECDSAP256SHA256,
             std::uint16_t bits = 256)
      : key_(ldns_key_new_frm_algorithm(alg, bits)) {
    if (!key_) throw std::runtime_error("key generation failed");
    ldns_key_set_pubkey_owner(key_, ldns_dname_new_frm_str(zone.c_str()));
    // 257 sets the zone-key and secure-entry-point bits.
    ldns_key_set_flags(key_, 257);
    ldns_rr* k = ldns_key2rr(key_);
    ldns_key_set_keytag(key_, ldns_calc_keytag(k));  // signatures carry it
    ldns_rr_free(k);
    set_window(unix_now() - 3600, unix_now() + 86400);
  }
  ~SigningKey() { ldns_key_deep_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Affects only signatures made after the call, by sign or signed_zone.
  void set_window(std::uint32_t inception, std::uint32_t expiration) {
    ldns_key_set_inception(key_, inception);
    ldns_key_set_expiration(key_, expiration);
  }

  dns::Record dnskey() const {
    ldns_rr* r = ldns_key2rr(key_);
    auto out = from_ldns(r);
    ldns_rr_free(r);
    return out;
  }

  dns::Record ds(ldns_hash h = LDNS_SHA256) const {
    ldns_rr* k = ldns_key2rr(key_);
    // The digest is computed over the DNSKEY form of this key with hash h; both temporary ldns
    // records are freed after conversion.
    ldns_rr* d = ldns_key_rr2ds(k, h);
    auto out = from_ldns(d);
    ldns_rr_free(d);
    ldns_rr_free(k);
    return out;
  }

  // RRSIGs over one RRset.
  std::vector<dns::Record> sign(const std::vector<dns::Record>& rrset) const {
    ldns_rr_list* set = ldns_rr_list_new();
    for (auto& r : rrset) ldns_rr_list_push_rr(set, to_ldns(r));
    ldns_key_list* keys = ldns_key_list_new();
    ldns_key_list_push_key(keys, key_);
    ldns_rr_list* sigs = ldns_sign_public(set, keys);
    std::vector<dns::Record> out;
    // A null signature list yields an empty vector instead of a loop over nothing.
    for (size_t i = 0; sigs && i < ldns_rr_list_rr_count(sigs); ++i)
      out.push_back(from_ldns(ldns_rr_list_rr(sigs, i)));
    ldns_rr_list_deep_free(sigs);
    ldns_key_list_set_key_count(keys, 0);
    ldns_key_list_free(keys);
    // Deep-freeing the set releases the ldns copies made by to_ldns.
    ldns_rr_list_deep_free(set);
    return out;
  }

  ldns_key* raw() const noexcept { return key_; }

 private:
  ldns_key* key_;
};

// Zone-file text signed by `key` (NSEC, or NSEC3 with `nsec3_flags`).
inline std::string signed_zone(const std::string& origin, const std::string& text, const SigningKey& key,
                               bool nsec3 = false, std::uint8_t nsec3_flags = 0) {
  ldns_zone* zone = nullptr;
  ldns_rdf* o = ldns_dname_new_frm_str(origin.c_str());
  // Reads the string's bytes in place; mode "r" means they are never written despite the
  // const_cast.
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  int line = 0;
  ldns_status s = ldns_zone_new_frm_fp_l(&zone, f, o, 3600, LDNS_RR_CLASS_IN, &line);
  std::fclose(f);
  ldns_rdf_deep_free(o);
  if (s != LDNS_STATUS_OK) throw std::runtime_error("zone text: " + std::string(ldns_get_errorstr_by_id(s)));
  // Adding the DNSKEY first makes the apex DNSKEY RRset signed and present in the output.
  ldns_rr_list_push_rr(ldns_zone_rrs(zone), ldns_key2rr(key.raw()));
  ldns_key_list* keys = ldns_key_list_new();
  ldns_key_list_push_key(keys, key.raw());
  std::uint8_t salt[] = {0xab, 0xcd};
  // NSEC3 uses hash algorithm 1 (SHA-1) with 3 iterations and the two-byte salt.
  ldns_zone* out = nsec3 ? ldns_zone_sign_nsec3(zone, keys, 1, nsec3_flags, 3, sizeof salt, salt)
                         : ldns_zone_sign(zone, keys);
  ldns_key_list_set_key_count(keys, 0);
  ldns_key_list_free(keys);
  if (!out) throw std::runtime_error("signing failed");
  char* str = nullptr;
  std::string result;
  // ldns keeps the SOA apart from the record list, so it is printed first and the rest follows.
  if (ldns_zone_soa(out)) {
    str = ldns_rr2str(ldns_zone_soa(out));
    result += str;
    free(str);
  }
  str = ldns_rr_list2str(ldns_zone_rrs(out));
  result += str;
  free(str);
  ldns_zone_deep_free(out);
  ldns_zone_deep_free(zone);
  return result;
}

}  // namespace tarndns::testing
