// Signature checks, DS matching, NSEC3 hashing and trust anchor reading.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dnssec/crypto.hpp"
#include "dnssec/names.hpp"
#include "dnssec/rdata.hpp"
#include "tarndns/resolver/trust_anchor.hpp"
#include "tarndns/testing/dnssec_signing.hpp"
#include "tarndns/testing/fifo.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace tarndns::resolver {
namespace {

using namespace dnssec;
using testing::rr;
using testing::SigningKey;
using testing::unix_now;

dns::Name N(const char* t) { return *dns::Name::from_text(t); }

// Builds an RRset whose owner, type and class come from the first record, so `records` must not be
// empty; the signatures are attached afterwards.
RRset rrset_of(std::vector<dns::Record> records, std::vector<dns::Record> sigs) {
  RRset s{records.front().owner(), records.front().type(), records.front().rclass(), std::move(records), {}};
  s.signatures = std::move(sigs);
  return s;
}

TEST(DnssecNames, CanonicalOrderAndRelations) {
  // RFC 4034 6.1's example order.
  const char* ordered[] = {"example.",         "a.example.",      "yljkjljk.a.example.",
                           "Z.a.example.",     "zABC.a.EXAMPLE.", "z.example.",
                           "\\001.z.example.", "*.z.example.",    "\\200.z.example."};
  // Compares only neighbouring pairs, which is enough for a strict order. Writing the bound as i +
  // 1 < size keeps the unsigned index from wrapping.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i)
    EXPECT_EQ(canonical_compare(N(ordered[i]), N(ordered[i + 1])), std::strong_ordering::less) << ordered[i];
  // Case is ignored, so names that differ only in case compare equal rather than merely ordered.
  EXPECT_EQ(canonical_compare(N("A.Example."), N("a.example.")), std::strong_ordering::equal);
  EXPECT_TRUE(is_at_or_below(N("www.Example."), N("example.")));
  EXPECT_FALSE(is_at_or_below(N("example."), N("www.example.")));
  // Being below a name goes by whole labels: "badexample." shares the text suffix but is not under
  // "example.".
  EXPECT_FALSE(is_at_or_below(N("badexample."), N("example.")));
  EXPECT_EQ(parent_of(N("a.b.c.")), N("b.c."));
  // The count is how many trailing labels to keep, so 1 of a.b.c. is c.
  EXPECT_EQ(suffix_of(N("a.b.c."), 1), N("c."));
  EXPECT_EQ(wildcard_under(N("b.c.")), N("*.b.c."));
  // The last NSEC of a zone points back to the apex and covers what follows it.
  EXPECT_TRUE(nsec_covers(N("z.example."), N("example."), N("zz.example.")));
  // The next name itself is not covered: the interval is open at that end, because that name
  // exists.
  EXPECT_FALSE(nsec_covers(N("a.example."), N("c.example."), N("c.example.")));
  // b.a.example. sorts after a.example. (it is a child) and before c.example., so it falls inside
  // the interval.
  EXPECT_TRUE(nsec_covers(N("a.example."), N("c.example."), N("b.a.example.")));
}

TEST(DnssecSignatures, EveryAlgorithmVerifies) {
  struct Row {
    ldns_signing_algorithm alg;
    std::uint16_t bits;
    std::uint8_t number;
  };
  // Each row pairs an ldns signing algorithm and key size with the DNSSEC algorithm number the
  // verifier must accept.
  const Row rows[] = {{LDNS_SIGN_RSASHA1, 1024, 5},         {LDNS_SIGN_RSASHA1_NSEC3, 1024, 7},
                      {LDNS_SIGN_RSASHA256, 1024, 8},       {LDNS_SIGN_RSASHA512, 1024, 10},
                      {LDNS_SIGN_ECDSAP256SHA256, 256, 13}, {LDNS_SIGN_ECDSAP384SHA384, 384, 14},
                      {LDNS_SIGN_ED25519, 256, 15},         {LDNS_SIGN_ED448, 456, 16}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.number);
    SigningKey key("example.", row.alg, row.bits);
    EXPECT_TRUE(algorithm_supported(row.number));
    std::vector<dns::Record> set{rr("www.example. 300 IN A 192.0.2.1"),
                                 rr("www.example. 300 IN A 192.0.2.2")};
    std::vector<dns::Record> keys{key.dnskey()};
    // Each key signs a two-record set and is checked against its own single DNSKEY. That exercises
    // RRset canonical ordering as well as the algorithm.
    auto ok = verify_rrset(rrset_of(set, key.sign(set)), keys, N("example."), unix_now());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->labels, 2);
  }
  EXPECT_FALSE(algorithm_supported(1));   // RSAMD5
  EXPECT_FALSE(algorithm_supported(3));   // DSA
  EXPECT_FALSE(algorithm_supported(12));  // GOST
}

TEST(DnssecSignatures, EachCheckRejectsWhatItGuards) {
  SigningKey key("example.");
  SigningKey other("example.");
  SigningKey parent("com.");
  const auto now = unix_now();
  std::vector<dns::Record> set{rr("www.example. 300 IN A 192.0.2.1")};
  auto sigs = key.sign(set);
  std::vector<dns::Record> keys{key.dnskey()};

  struct Row {
    const char* what;
    RRset rrset;
    std::vector<dns::Record> keys;
    dns::Name zone;
    std::int64_t at;
    const char* error;
  };
  std::vector<Row> rows;
  // Rows with a null error must verify. The others must fail with exactly that text, so any change
  // to the verifier's messages shows up here.
  rows.push_back({"valid", rrset_of(set, sigs), keys, N("example."), now, nullptr});
  // Read together with the expired row below, these rows put the signature's end 86400 s after
  // now. 200 s past it is still accepted and 3600 s past it is not, so the skew allowance lies
  // between those two.
  rows.push_back({"within the clock skew after expiry", rrset_of(set, sigs), keys, N("example."),
                  now + 86400 + 200, nullptr});
  rows.push_back({"changed data", rrset_of({rr("www.example. 300 IN A 192.0.2.99")}, sigs), keys,
                  N("example."), now, "bad RRSIG over A"});
  rows.push_back(
      {"expired", rrset_of(set, sigs), keys, N("example."), now + 86400 + 3600, "RRSIG over A expired"});
  // Two hours before now falls before the signature's inception.
  rows.push_back(
      {"not yet valid", rrset_of(set, sigs), keys, N("example."), now - 7200, "RRSIG over A not yet valid"});
  // A fresh key has, in practice, a different tag, so no key in the set matches the tag the
  // signature names.
  rows.push_back({"key of another tag",
                  rrset_of(set, sigs),
                  {other.dnskey()},
                  N("example."),
                  now,
                  "RRSIG over A names no key of the zone"});
  // The key belongs to com. and the zone is com., but the signature's signer is example., so none
  // of the zone's keys made it.
  rows.push_back({"signer is not the zone",
                  rrset_of(set, sigs),
                  {parent.dnskey()},
                  N("com."),
                  now,
                  "no signature by the zone's keys over A"});
  rows.push_back({"no signature", rrset_of(set, {}), keys, N("example."), now, "missing RRSIG over A"});
  // A signature made for another type does not cover this RRset.
  std::vector<dns::Record> txt{rr("www.example. 300 IN TXT \"x\"")};
  // The signature covers TXT, so for the A set it counts as no signature at all, not as a bad one.
  rows.push_back({"type covered differs", rrset_of(set, key.sign(txt)), keys, N("example."), now,
                  "no signature by the zone's keys over A"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto v = verify_rrset(row.rrset, row.keys, row.zone, row.at);
    if (!row.error) {
      EXPECT_TRUE(v) << v.error();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), row.error);
    }
  }
}

TEST(DnssecSignatures, WildcardExpansionVerifiesUnderTheWildcardAndLabelsBeyondTheOwnerFail) {
  SigningKey key("example.");
  std::vector<dns::Record> wild{rr("*.w.example. 300 IN TXT \"hi\"")};
  auto sigs = key.sign(wild);
  std::vector<dns::Record> keys{key.dnskey()};
  // The expansion to a.b.w.example carries the wildcard's signature (labels 2).
  std::vector<dns::Record> expanded{rr("a.b.w.example. 300 IN TXT \"hi\"")};
  // The expanded owner has 4 labels but the signature says 2. The verifier must rebuild the owner
  // as *.w.example. from the last two labels to check it.
  auto v = verify_rrset(rrset_of(expanded, sigs), keys, N("example."), unix_now());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->labels, 2);

  // A signature whose labels field exceeds the owner's labels is refused.
  std::vector<dns::Record> set{rr("www.example. 300 IN A 192.0.2.1")};
  auto deep = key.sign({rr("a.b.www.example. 300 IN A 192.0.2.1")});
  auto moved = rrset_of({rr("www.example. 300 IN A 192.0.2.1")}, {});
  for (auto& s : deep)
    moved.signatures.push_back(
        dns::Record(N("www.example."), s.type(), s.rclass(), s.ttl(), {s.rdata().begin(), s.rdata().end()}));
  auto bad = verify_rrset(moved, keys, N("example."), unix_now());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "RRSIG over A has a labels field beyond its owner");
}

// `key` with the last two bytes of its key data changed so that its tag is
// `tag`: a different key (for RSA still a well-formed one) that collides.
dns::Record with_tag(const dns::Record& key, std::uint16_t tag) {
  // Works on a copy of the key's rdata; the input record is left unchanged.
  std::vector<std::uint8_t> d(key.rdata().begin(), key.rdata().end());
  // The tag folds its carry back in, so one value may need a third byte changed.
  for (unsigned third = 0; third < 2; ++third) {
    // The first pass leaves this byte as it is. The second adds one to it, moving the sum so that
    // tags out of reach of the last two bytes alone can be found. If both passes fail, the
    // function throws.
    d[d.size() - 3] = static_cast<std::uint8_t>(d[d.size() - 3] + third);
    for (unsigned v = 0; v < 0x10000; ++v) {
      d[d.size() - 2] = static_cast<std::uint8_t>(v >> 8);
      d[d.size() - 1] = static_cast<std::uint8_t>(v);
      // Skips the original bytes, so the result is always a different key even when the untouched
      // data already gives the wanted tag.
      if (key_tag(d) == tag && !std::ranges::equal(d, key.rdata()))
        return dns::Record(key.owner(), key.type(), key.rclass(), key.ttl(), d);
    }
  }
  throw std::runtime_error("no colliding key");
}

// An RSA DNSKEY (RSASHA256, flags 257) from its exponent and modulus bytes.
dns::Record rsa_dnskey(std::vector<std::uint8_t> exponent, std::size_t modulus_bytes) {
  std::vector<std::uint8_t> d{0x01, 0x01, 3, 8};
  // RSA key data starts with the exponent length: one byte when it is below 256, otherwise a zero
  // byte followed by a two-byte length.
  if (exponent.size() < 256) {
    d.push_back(static_cast<std::uint8_t>(exponent.size()));
  } else {
    d.push_back(0);
    d.push_back(static_cast<std::uint8_t>(exponent.size() >> 8));
    d.push_back(static_cast<std::uint8_t>(exponent.size()));
  }
  d.insert(d.end(), exponent.begin(), exponent.end());
  // A nonzero top byte makes the modulus its full size in bits (modulus_bytes × 8). The odd last
  // byte keeps it a plausible RSA modulus.
  std::vector<std::uint8_t> modulus(modulus_bytes, 0x5a);
  modulus.front() = 0xc3;
  modulus.back() = 0x01;
  d.insert(d.end(), modulus.begin(), modulus.end());
  return dns::Record(N("example."), dns::RType(dns::RType::DNSKEY), 1, 3600, d);
}

TEST(DnssecSignatures, KeysNoSignerShouldUseAreRefused) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> exponent;
    std::size_t modulus_bytes;
    bool supported;
  };
  // Together the rows put the limits between 4096 and 4104 modulus bits and between 32 and 33
  // exponent bits. Leading zero bytes are not counted toward the exponent size.
  const Row rows[] = {
      {"2048 bits, e = 65537", {0x01, 0x00, 0x01}, 256, true},
      {"4096 bits, e = 3", {0x03}, 512, true},
      {"4096 bits, a 32-bit exponent", {0xff, 0xff, 0xff, 0xff}, 512, true},
      {"leading zero bytes of the exponent do not count", {0x00, 0x00, 0x01, 0x00, 0x01}, 256, true},
      {"4104 bits", {0x01, 0x00, 0x01}, 513, false},
      {"16384 bits", {0x01, 0x00, 0x01}, 2048, false},
      {"a 33-bit exponent", {0x01, 0x00, 0x00, 0x00, 0x01}, 256, false},
      {"a 2048-bit exponent", std::vector<std::uint8_t>(256, 0xab), 256, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto key = rsa_dnskey(row.exponent, row.modulus_bytes);
    EXPECT_EQ(key_supported(key), row.supported);
    // parse_keys keeps an entry for a refused key but leaves its pkey null. That is why front()
    // exists in every row.
    EXPECT_EQ(parse_keys(std::vector<dns::Record>{key}).front().pkey != nullptr, row.supported);
  }
  SigningKey ec("example.");
  EXPECT_TRUE(key_supported(ec.dnskey()));
  // A signature by a refused key says so rather than checking it.
  SigningKey rsa("example.", LDNS_SIGN_RSASHA256, 1024);
  std::vector<dns::Record> set{rr("www.example. 300 IN A 192.0.2.1")};
  auto sigs = rsa.sign(set);
  // 600 bytes is a 4800-bit modulus, which is refused. with_tag gives it the real key's tag, so
  // the signature names this key and the refusal is what gets reported.
  auto big = rsa_dnskey({0x01, 0x00, 0x01}, 600);
  auto v = verify_rrset(rrset_of(set, sigs),
                        std::vector<dns::Record>{with_tag(big, key_tag(rsa.dnskey().rdata()))}, N("example."),
                        unix_now());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "RRSIG over A made with a key that is not supported or refused");
}

// Counts verifications through the Budget. The per-key and per-signature caps must stop early
// without marking the lookup's budget as exhausted.
TEST(DnssecSignatures, CollidingKeysAndSignaturesAreTriedAFewTimesOnly) {
  SigningKey key("example.", LDNS_SIGN_RSASHA256, 1024);
  const auto tag = key_tag(key.dnskey().rdata());
  std::vector<dns::Record> set{rr("www.example. 300 IN A 192.0.2.1")};
  const auto good = key.sign(set);
  // The same signature with its last byte changed: it names the key, but holds for none.
  auto broken = [&](std::uint8_t salt) {
    std::vector<std::uint8_t> d(good.front().rdata().begin(), good.front().rdata().end());
    d.back() ^= static_cast<std::uint8_t>(0x5a + salt);
    return dns::Record(good.front().owner(), good.front().type(), good.front().rclass(), good.front().ttl(),
                       d);
  };
  auto colliding = [&](std::size_t n) {
    std::vector<dns::Record> keys;
    for (std::size_t i = 0; i < n; ++i) {
      // with_tag first makes a colliding copy of the real key. The byte change below then breaks
      // the tag, so with_tag is called again to restore it.
      auto k = with_tag(key.dnskey(), tag);
      // Distinct keys: vary a byte well inside the modulus, then fix the tag again.
      std::vector<std::uint8_t> d(k.rdata().begin(), k.rdata().end());
      // Adding i + 1 makes each colliding key differ from the others and from the real key.
      d[d.size() / 2] = static_cast<std::uint8_t>(d[d.size() / 2] + i + 1);
      keys.push_back(with_tag(dns::Record(k.owner(), k.type(), k.rclass(), k.ttl(), d), tag));
    }
    return keys;
  };
  struct Row {
    const char* what;
    std::vector<dns::Record> keys;  // the real key is last
    std::vector<dns::Record> sigs;
    bool valid;
    unsigned checks;  // signature verifications spent
  };
  std::vector<Row> rows;
  {
    // kMaxKeysPerSignature − 1 impostors come before the real key, so the real key is the last one
    // tried. Success costs exactly kMaxKeysPerSignature checks.
    auto keys = colliding(kMaxKeysPerSignature - 1);
    keys.push_back(key.dnskey());
    rows.push_back({"the good key among the first few of its tag", keys, good, true, kMaxKeysPerSignature});
  }
  {
    // With one more impostor, the cap is spent before the real key is reached. The set fails even
    // though a valid key is present.
    auto keys = colliding(kMaxKeysPerSignature);
    keys.push_back(key.dnskey());
    rows.push_back({"the good key behind too many of its tag", keys, good, false, kMaxKeysPerSignature});
  }
  {
    // Both caps apply: at most kMaxSignaturesPerSet signatures are tried, each against at most
    // kMaxKeysPerSignature keys, which gives their product as the count.
    auto keys = colliding(20);
    keys.push_back(key.dnskey());
    std::vector<dns::Record> sigs;
    for (std::uint8_t i = 0; i < 20; ++i) sigs.push_back(broken(i));
    rows.push_back({"many keys and many signatures, none valid", keys, sigs, false,
                    kMaxKeysPerSignature * kMaxSignaturesPerSet});
  }
  {
    // The good signature comes last among kMaxSignaturesPerSet, so it is still tried, and every
    // allowed check is spent.
    std::vector<dns::Record> sigs;
    for (unsigned i = 0; i + 1 < kMaxSignaturesPerSet; ++i)
      sigs.push_back(broken(static_cast<std::uint8_t>(i)));
    sigs.push_back(good.front());
    rows.push_back(
        {"the good signature among the first few", {key.dnskey()}, sigs, true, kMaxSignaturesPerSet});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Budget budget;
    auto v = verify_rrset(rrset_of(set, row.sigs), parse_keys(row.keys), N("example."), unix_now(), budget);
    EXPECT_EQ(v.has_value(), row.valid) << (v ? "" : v.error());
    EXPECT_EQ(budget.signature_checks, row.checks);
    EXPECT_EQ(budget.exhausted, Budget::Limit::None);
  }
}

// Each call spends one check from the shared Budget. After kMaxSignatureChecks successes, the next
// call must fail with the lookup-wide limit.
TEST(DnssecSignatures, TheLookupsCeilingEndsVerificationNamingTheLimit) {
  SigningKey key("example.");
  std::vector<dns::Record> set{rr("www.example. 300 IN A 192.0.2.1")};
  auto keys = parse_keys(std::vector<dns::Record>{key.dnskey()});
  Budget budget;
  unsigned verified = 0;
  for (;;) {
    auto v = verify_rrset(rrset_of(set, key.sign(set)), keys, N("example."), unix_now(), budget);
    if (!v) {
      EXPECT_EQ(v.error(), "too many signature verifications for one lookup");
      break;
    }
    ++verified;
    // Stops the loop should the ceiling never be enforced.
    ASSERT_LE(verified, Budget::kMaxSignatureChecks);
  }
  EXPECT_EQ(verified, Budget::kMaxSignatureChecks);
  EXPECT_EQ(budget.exhausted, Budget::Limit::SignatureChecks);
}

TEST(DnssecDs, DigestsMatchTheirKeyOnly) {
  SigningKey key("example.");
  SigningKey other("example.");
  // Tries each supported digest. Only the key the DS was made from may match.
  for (ldns_hash h : {LDNS_SHA1, LDNS_SHA256, LDNS_SHA384}) {
    SCOPED_TRACE(static_cast<int>(h));
    auto ds = key.ds(h);
    EXPECT_TRUE(ds_matches(ds, key.dnskey()));
    EXPECT_FALSE(ds_matches(ds, other.dnskey()));
  }
  auto ds = key.ds(LDNS_SHA256);
  EXPECT_EQ(read_ds(ds)->key_tag, key_tag(key.dnskey().rdata()));
  // Cross-checks the module's key_tag against ldns's own computation for the same key.
  EXPECT_EQ(key_tag(key.dnskey().rdata()), ldns_key_keytag(key.raw()));
  // An unsupported digest type never matches, even with the right digest.
  auto d = std::vector<std::uint8_t>(ds.rdata().begin(), ds.rdata().end());
  // Byte 3 of DS rdata is the digest type, after the two-byte key tag and the algorithm byte.
  d[3] = 3;  // GOST
  EXPECT_FALSE(ds_matches(dns::Record(ds.owner(), ds.type(), ds.rclass(), ds.ttl(), d), key.dnskey()));
  EXPECT_FALSE(digest_supported(3));
  // A DS of another owner names another key.
  auto moved =
      dns::Record(N("other."), ds.type(), ds.rclass(), ds.ttl(), {ds.rdata().begin(), ds.rdata().end()});
  // The owner name is part of what the digest covers, so the same DS rdata under another owner
  // fails.
  EXPECT_FALSE(ds_matches(moved, key.dnskey()));
}

TEST(DnssecNsec3, HashMatchesTheRfc5155Example) {
  const std::uint8_t salt[] = {0xaa, 0xbb, 0xcc, 0xdd};
  struct Row {
    const char* name;
    const char* hash;
  };
  const Row rows[] = {{"example.", "0p9mhaveqvm6t7vbl5lop2u3t2rp3tom"},
                      {"a.example.", "35mthgpgcu1qg68fab165klnsnk3dpvl"},
                      {"ns1.example.", "2t7b4g4vsa5smi47k61mv5bv1a22bojr"},
                      {"*.w.example.", "r53bq7cc2uvmubfu5ocmm6pers9tk9en"}};
  for (const auto& row : rows) {
    // Salt aabbccdd with 12 extra iterations.
    auto h = nsec3_hash(N(row.name), salt, 12);
    EXPECT_EQ(base32hex(h), row.hash) << row.name;
    EXPECT_EQ(base32hex_decode(row.hash), h);
  }
  // Text that is not valid base32hex decodes to an empty vector rather than a partial result.
  EXPECT_TRUE(base32hex_decode("not-base32").empty());
}

class TrustAnchorFile : public ::testing::Test {
 protected:
  testing::TempDir dir{"anchor"};
  // Returns the path of the file written, which is then used as the anchor path.
  std::string write(const std::string& name, const std::string& text) { return dir.write(name, text); }
};

TEST_F(TrustAnchorFile, DsAndDnskeyFormsAreRead) {
  SigningKey key(".");
  auto ds_path = write("ds.key", "; the root's DS\n" + testing::text_of(key.ds()) + "\n");
  auto ds = load_trust_anchor(ds_path);
  ASSERT_TRUE(ds) << ds.error();
  ASSERT_EQ(ds->ds.size(), 1u);
  EXPECT_TRUE(ds->dnskeys.empty());
  EXPECT_TRUE(ds_matches(ds->ds[0], key.dnskey()));

  // The reader must accept a $TTL directive and a trailing comment after the record.
  auto key_path = write("dnskey.key", "$TTL 172800\n" + testing::text_of(key.dnskey()) + " ; keytag\n");
  auto dk = load_trust_anchor(key_path);
  ASSERT_TRUE(dk) << dk.error();
  ASSERT_EQ(dk->dnskeys.size(), 1u);
  // Compares rdata byte for byte, so the key survives a round trip through its text form.
  EXPECT_TRUE(std::ranges::equal(dk->dnskeys[0].rdata(), key.dnskey().rdata()));

  // Debian's anchor, as installed by dns-root-data.
  auto debian = load_trust_anchor("/usr/share/dns/root.key");
  ASSERT_TRUE(debian) << debian.error();
  EXPECT_GE(debian->dnskeys.size(), 1u);
}

TEST_F(TrustAnchorFile, UnusableFilesAreRefusedNamingThePath) {
  struct Row {
    const char* what;
    std::string path;
    const char* reason;
  };
  // Reasons for missing files and directories are the system's error texts. Every row must also
  // name the path and the words "DNSSEC trust anchor".
  const Row rows[] = {
      {"missing", (dir / "absent.key").string(), "No such file or directory"},
      {"a directory", dir.path().string(), "Is a directory"},
      {"empty", write("empty.key", ""), "is empty"},
      {"comments only", write("comments.key", "; nothing here\n\n"), "is empty"},
      {"garbage", write("garbage.key", "this is not a zone file at all\n"), "cannot parse"},
      {"no root record", write("other.key", "example. 3600 IN TXT \"x\"\n"),
       "no DS or DNSKEY record for the root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto a = load_trust_anchor(row.path);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().find(row.path), std::string::npos) << a.error();
    EXPECT_NE(a.error().find(row.reason), std::string::npos) << a.error();
    EXPECT_NE(a.error().find("DNSSEC trust anchor"), std::string::npos) << a.error();
  }
}

TEST_F(TrustAnchorFile, FifoWithoutAWriterIsAnEmptyAnchor) {
  const auto fifo = dir / "anchor.fifo";
  // A FIFO with no writer would make a blocking open wait forever, which is what the next call
  // guards against.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The outer optional is empty if the load got stuck. The inner value is the load's own result.
  auto a = testing::unless_stuck_on(fifo, [&] { return load_trust_anchor(fifo.string()); });
  ASSERT_TRUE(a.has_value()) << "the open waited for a writer";
  ASSERT_FALSE(*a);
  EXPECT_EQ(a->error(), "DNSSEC trust anchor " + fifo.string() + " is empty");
}

TEST_F(TrustAnchorFile, TheEnvironmentNamesTheFile) {
  // Saves the variable before the test so it can be restored; an unset variable is left unset.
  const char* old = std::getenv("TARNDNS_TRUST_ANCHOR");
  std::string saved = old ? old : "";
  ::setenv("TARNDNS_TRUST_ANCHOR", "/tmp/some-anchor.key", 1);
  EXPECT_EQ(trust_anchor_path(), "/tmp/some-anchor.key");
  ::unsetenv("TARNDNS_TRUST_ANCHOR");
  // With the variable unset, the path falls back to the default file.
  EXPECT_EQ(trust_anchor_path(), "/usr/share/dns/root.key");
  if (old) ::setenv("TARNDNS_TRUST_ANCHOR", saved.c_str(), 1);
}

}  // namespace
}  // namespace tarndns::resolver
