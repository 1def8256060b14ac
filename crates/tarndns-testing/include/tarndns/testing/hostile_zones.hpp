#pragma once
// Zones built to make a validator work, answered in-process (no server):
// a fake root whose key signs the DS of each zone below it.
//   trap.     many DNSKEYs sharing one key tag, and many RRSIGs over
//             www.trap. A that name it; none holds (KeyTrap on an answer)
//   keytrap.  the same aimed at the DNSKEY set: every colliding key has a
//             DS at the root, and the RRSIGs over the DNSKEY set hold for none
//   slowrsa.  its only key is RSA with a 16384-bit modulus and a 2048-bit
//             exponent (a key no signer uses)
//   collide.  colliding keys, one of which really signed: www.collide. is
//             valid, and so is each of the many RRsets of many.collide.
//   n3.       NSEC3 with `nsec3_iterations` iterations and a 255-byte salt,
//             for NXDOMAIN answers to long names; www.n3. A comes without
//             its signature (stripped on the way)
//   soon.     honest, but its signatures expire two minutes from now while
//             www.soon. A has a TTL of an hour
// The crafted keys are well-formed RSA public keys nobody holds the private
// half of; verifying with them costs what it costs with real ones.

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarndns/dns/message.hpp"
#include "tarndns/testing/dnssec_signing.hpp"

namespace tarndns::testing {

class HostileZones {
 public:
  // As many as fit one message of 64 KiB beside each other.
  static constexpr int kCollidingKeys = 32;
  static constexpr int kSignatures = 32;
  static constexpr int kManySets = 40;

  explicit HostileZones(std::uint16_t nsec3_iterations = 50)
      : root_("."),
        trap_("trap.", LDNS_SIGN_RSASHA256, 1024),
        collide_("collide.", LDNS_SIGN_RSASHA256, 1024),
        n3_("n3."),
        soon_("soon.") {
    const std::uint16_t trap_tag = 0xbeef;
    // trap.: a real key signs the key set, whose crafted keys share another tag.
    std::vector<dns::Record> trap_keys{trap_.dnskey()};
    for (int i = 0; i < kCollidingKeys; ++i) trap_keys.push_back(crafted_key("trap.", trap_tag, i));
    put_signed("trap.", dns::RType::DNSKEY, trap_keys, trap_);
    std::vector<dns::Record> www{rr("www.trap. 300 IN A 192.0.2.66")};
    put("www.trap.", dns::RType::A,
        with_sigs(www, bogus_sigs("www.trap.", dns::RType::A, "trap.", trap_tag)));

    // keytrap.: the colliding keys are the ones the DS names.
    std::vector<dns::Record> kt_keys, kt_ds;
    for (int i = 0; i < kCollidingKeys; ++i) {
      kt_keys.push_back(crafted_key("keytrap.", trap_tag, i));
      kt_ds.push_back(ds_of(kt_keys.back()));
    }
    put("keytrap.", dns::RType::DNSKEY,
        with_sigs(kt_keys, bogus_sigs("keytrap.", dns::RType::DNSKEY, "keytrap.", trap_tag)));
    put("www.keytrap.", dns::RType::A, {rr("www.keytrap. 300 IN A 192.0.2.67")});

    // slowrsa.: a key too big to verify with.
    std::vector<std::uint8_t> huge_exponent(256, 0xa5);
    huge_exponent.back() |= 1;
    auto slow = rsa_key("slowrsa.", huge_exponent, 2048, 0);
    put("slowrsa.", dns::RType::DNSKEY,
        with_sigs({slow}, bogus_sigs("slowrsa.", dns::RType::DNSKEY, "slowrsa.", key_tag_of(slow), 4)));
    std::vector<dns::Record> slow_www{rr("www.slowrsa. 300 IN A 192.0.2.68")};
    put("www.slowrsa.", dns::RType::A,
        with_sigs(slow_www, bogus_sigs("www.slowrsa.", dns::RType::A, "slowrsa.", key_tag_of(slow), 4)));

    // collide.: three crafted keys share the real key's tag, listed first.
    const std::uint16_t real_tag = key_tag_of(collide_.dnskey());
    std::vector<dns::Record> c_keys;
    for (int i = 0; i < 3; ++i) c_keys.push_back(crafted_key("collide.", real_tag, i, 128));
    c_keys.push_back(collide_.dnskey());
    put_signed("collide.", dns::RType::DNSKEY, c_keys, collide_);
    put_signed("www.collide.", dns::RType::A, {rr("www.collide. 300 IN A 192.0.2.69")}, collide_);
    // many.collide.: a TXT answer of many RRsets, each costing a few checks.
    std::vector<dns::Record> many;
    for (int i = 0; i < kManySets; ++i) {
      std::string owner = "many.collide.";
      if (i > 0) owner = "m" + std::to_string(i) + ".collide.";
      std::vector<dns::Record> set{rr(owner + " 300 IN TXT \"x\"")};
      if (i + 1 < kManySets) set = {rr(owner + " 300 IN CNAME m" + std::to_string(i + 1) + ".collide.")};
      auto signed_set = with_sigs(set, collide_.sign(set));
      many.insert(many.end(), signed_set.begin(), signed_set.end());
    }
    put("many.collide.", dns::RType::TXT, many);

    // n3.: NSEC3 at the given iteration count.
    put_signed("n3.", dns::RType::DNSKEY, {n3_.dnskey()}, n3_);
    put("www.n3.", dns::RType::A, {rr("www.n3. 300 IN A 192.0.2.71")});
    nsec3_zone(nsec3_iterations);

    // soon.: signatures that end before the TTL does.
    soon_.set_window(unix_now() - 3600, unix_now() + 120);
    put_signed("soon.", dns::RType::DNSKEY, {soon_.dnskey()}, soon_);
    put_signed("www.soon.", dns::RType::A, {rr("www.soon. 3600 IN A 192.0.2.70")}, soon_);

    // The root: its key set and the DS of each child.
    put_signed(".", dns::RType::DNSKEY, {root_.dnskey()}, root_);
    put_signed("trap.", dns::RType::DS, {trap_.ds()}, root_);
    put_signed("keytrap.", dns::RType::DS, kt_ds, root_);
    put_signed("slowrsa.", dns::RType::DS, {ds_of(slow)}, root_);
    put_signed("collide.", dns::RType::DS, {collide_.ds()}, root_);
    put_signed("n3.", dns::RType::DS, {n3_.ds()}, root_);
    put_signed("soon.", dns::RType::DS, {soon_.ds()}, root_);
  }

  const SigningKey& root_key() const noexcept { return root_; }

  // The answer to `query`, with its id and question; REFUSED for names
  // these zones do not hold.
  dns::Message respond(const dns::Message& query) const {
    dns::Message m;
    m.header = query.header;
    m.header.qr = true;
    m.header.aa = true;
    m.questions = query.questions;
    if (query.questions.empty()) return m;
    const auto& q = query.questions.front();
    auto it = answers_.find({key_of(q.name), q.type.value});
    if (it != answers_.end()) {
      m.answers = it->second;
      return m;
    }
    if (is_below(q.name, "n3.")) {
      m.header.rcode = 3;
      m.authority = n3_denial_;
      return m;
    }
    m.header.rcode = 5;
    return m;
  }

  // A name of `labels` labels below n3. that does not exist there.
  static std::string long_n3_name(int labels) {
    std::string n;
    for (int i = 0; i < labels; ++i) n += "a.";
    return n + "n3.";
  }

 private:
  static std::string key_of(const dns::Name& n) {
    std::string t = n.to_text();
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  }
  static bool is_below(const dns::Name& n, const std::string& zone) {
    auto t = key_of(n);
    return t.size() > zone.size() && t.compare(t.size() - zone.size(), zone.size(), zone) == 0 &&
           t[t.size() - zone.size() - 1] == '.';
  }

  static std::uint16_t key_tag_of(const dns::Record& key) {
    std::uint32_t ac = 0;
    auto k = key.rdata();
    for (std::size_t i = 0; i < k.size(); ++i) ac += (i & 1) ? k[i] : std::uint32_t{k[i]} << 8;
    ac += (ac >> 16) & 0xFFFF;
    return static_cast<std::uint16_t>(ac & 0xFFFF);
  }

  // An RSASHA256 zone key (flags 257) with this exponent and a modulus of
  // `modulus_bytes` pseudo-random bytes, varied by `seed`.
  static dns::Record rsa_key(const std::string& zone, const std::vector<std::uint8_t>& exponent,
                             std::size_t modulus_bytes, int seed) {
    std::vector<std::uint8_t> d{0x01, 0x01, 3, 8};
    if (exponent.size() < 256) {
      d.push_back(static_cast<std::uint8_t>(exponent.size()));
    } else {
      d.push_back(0);
      d.push_back(static_cast<std::uint8_t>(exponent.size() >> 8));
      d.push_back(static_cast<std::uint8_t>(exponent.size()));
    }
    d.insert(d.end(), exponent.begin(), exponent.end());
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed) * 2654435761u;
    for (std::size_t i = 0; i < modulus_bytes; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      d.push_back(static_cast<std::uint8_t>(x));
    }
    d[d.size() - modulus_bytes] |= 0x80;  // the full length
    d.back() |= 1;
    return dns::Record(*dns::Name::from_text(zone), dns::RType(dns::RType::DNSKEY), 1, 3600, d);
  }

  // The slowest key a validator still accepts (by default a 4096-bit
  // modulus, and a 32-bit exponent), its last bytes chosen so that its tag is `tag`.
  static dns::Record crafted_key(const std::string& zone, std::uint16_t tag, int seed,
                                 std::size_t modulus_bytes = 512) {
    auto key = rsa_key(zone, {0xff, 0xff, 0xff, 0xff}, modulus_bytes, seed);
    std::vector<std::uint8_t> d(key.rdata().begin(), key.rdata().end());
    for (unsigned third = 0; third < 2; ++third) {
      d[d.size() - 3] = static_cast<std::uint8_t>(d[d.size() - 3] + third);
      for (unsigned v = 1; v < 0x10000; v += 2) {  // the modulus stays odd
        d[d.size() - 2] = static_cast<std::uint8_t>(v >> 8);
        d[d.size() - 1] = static_cast<std::uint8_t>(v);
        dns::Record k(key.owner(), key.type(), key.rclass(), key.ttl(), d);
        if (key_tag_of(k) == tag) return k;
      }
    }
    throw std::runtime_error("no key of that tag");
  }

  static dns::Record ds_of(const dns::Record& key) {
    ldns_rr* k = to_ldns(key);
    ldns_rr* d = ldns_key_rr2ds(k, LDNS_SHA256);
    auto out = from_ldns(d);
    ldns_rr_free(d);
    ldns_rr_free(k);
    return out;
  }

  // RRSIGs by `signer` over (owner, type) naming `tag`, in their window,
  // whose signature value (below any modulus) holds for no key.
  static std::vector<dns::Record> bogus_sigs(const std::string& owner, std::uint16_t type,
                                             const std::string& signer, std::uint16_t tag,
                                             int n = kSignatures) {
    auto o = *dns::Name::from_text(owner);
    auto s = *dns::Name::from_text(signer);
    std::vector<dns::Record> out;
    const std::uint32_t now = unix_now();
    for (int i = 0; i < n; ++i) {
      std::vector<std::uint8_t> d;
      auto put16 = [&](std::uint16_t v) {
        d.push_back(static_cast<std::uint8_t>(v >> 8));
        d.push_back(static_cast<std::uint8_t>(v));
      };
      auto put32 = [&](std::uint32_t v) {
        put16(static_cast<std::uint16_t>(v >> 16));
        put16(static_cast<std::uint16_t>(v));
      };
      put16(type);
      d.push_back(8);
      d.push_back(static_cast<std::uint8_t>(o.label_count()));
      put32(type == dns::RType::DNSKEY ? 3600 : 300);
      put32(now + 86400);
      put32(now - 3600);
      put16(tag);
      d.insert(d.end(), s.wire().begin(), s.wire().end());
      std::vector<std::uint8_t> sig(512, static_cast<std::uint8_t>(0x11 + i));
      sig.front() = 0x01;
      d.insert(d.end(), sig.begin(), sig.end());
      out.emplace_back(o, dns::RType(dns::RType::RRSIG), 1, 300, d);
    }
    return out;
  }

  static std::vector<dns::Record> with_sigs(std::vector<dns::Record> set,
                                            const std::vector<dns::Record>& sigs) {
    set.insert(set.end(), sigs.begin(), sigs.end());
    return set;
  }

  void put(const std::string& owner, std::uint16_t type, std::vector<dns::Record> records) {
    answers_[{owner, type}] = std::move(records);
  }
  void put_signed(const std::string& owner, std::uint16_t type, const std::vector<dns::Record>& set,
                  const SigningKey& key) {
    put(owner, type, with_sigs(set, key.sign(set)));
  }

  // The NSEC3 chain of n3.: its apex, a host and a wildcard-free rest.
  void nsec3_zone(std::uint16_t iterations) {
    std::vector<std::uint8_t> salt(255);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::string salt_hex;
    for (auto b : salt) salt_hex += "0123456789abcdef"[b >> 4], salt_hex += "0123456789abcdef"[b & 15];
    std::vector<std::pair<std::string, std::string>> names = {{"n3.", "SOA NS DNSKEY NSEC3PARAM RRSIG"},
                                                              {"www.n3.", "A RRSIG"},
                                                              {"mail.n3.", "A RRSIG"},
                                                              {"zz.n3.", "A RRSIG"}};
    std::vector<std::pair<std::string, std::string>> hashed;
    for (auto& [n, types] : names) {
      ldns_rdf* owner = ldns_dname_new_frm_str(n.c_str());
      ldns_rdf* h =
          ldns_nsec3_hash_name(owner, 1, iterations, static_cast<std::uint8_t>(salt.size()), salt.data());
      char* text = ldns_rdf2str(h);
      std::string label(text);
      free(text);
      ldns_rdf_deep_free(h);
      ldns_rdf_deep_free(owner);
      label = label.substr(0, label.find('.'));
      for (auto& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      hashed.emplace_back(label, types);
    }
    std::sort(hashed.begin(), hashed.end());
    std::vector<dns::Record> soa{rr("n3. 300 IN SOA ns.n3. admin.n3. 1 3600 900 604800 300")};
    n3_denial_ = with_sigs(soa, n3_.sign(soa));
    for (std::size_t i = 0; i < hashed.size(); ++i) {
      const auto& next = hashed[(i + 1) % hashed.size()].first;
      std::vector<dns::Record> one{rr(hashed[i].first + ".n3. 300 IN NSEC3 1 0 " +
                                      std::to_string(iterations) + " " + salt_hex + " " + next + " " +
                                      hashed[i].second)};
      auto s = with_sigs(one, n3_.sign(one));
      n3_denial_.insert(n3_denial_.end(), s.begin(), s.end());
    }
  }

  SigningKey root_, trap_, collide_, n3_, soon_;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<dns::Record>> answers_;
  std::vector<dns::Record> n3_denial_;
};

}  // namespace tarndns::testing
