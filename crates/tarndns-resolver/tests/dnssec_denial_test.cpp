// What NSEC and NSEC3 records prove, over small hand-built zones.

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "dnssec/crypto.hpp"
#include "dnssec/denial.hpp"
#include "tarndns/testing/dnssec_signing.hpp"

namespace tarndns::resolver {
namespace {

using namespace dnssec;
using testing::rr;

dns::Name N(const char* t) { return *dns::Name::from_text(t); }
constexpr std::uint16_t A = dns::RType::A, AAAA = dns::RType::AAAA, MX = dns::RType::MX,
                        TXT = dns::RType::TXT, DS = dns::RType::DS;

// example.: a host, a wildcard, a host under an empty non-terminal (x) and
// an unsigned delegation (z), in canonical order.
std::map<std::string, dns::Record> nsec_zone() {
  return {
      {"apex", rr("example. 300 IN NSEC a.example. SOA NS DNSKEY NSEC RRSIG")},
      {"a", rr("a.example. 300 IN NSEC *.w.example. A NSEC RRSIG")},
      {"wild", rr("*.w.example. 300 IN NSEC b.x.example. TXT NSEC RRSIG")},
      {"b.x", rr("b.x.example. 300 IN NSEC z.example. A NSEC RRSIG")},
      {"z", rr("z.example. 300 IN NSEC example. NS NSEC RRSIG")},
  };
}

std::vector<dns::Record> pick(const std::map<std::string, dns::Record>& zone,
                              std::initializer_list<const char*> keys) {
  std::vector<dns::Record> out;
  for (auto k : keys) out.push_back(zone.at(k));
  return out;
}

TEST(NsecDenial, NxdomainNeedsTheNameAndTheWildcardDenied) {
  auto z = nsec_zone();
  struct Row {
    const char* what;
    const char* name;
    std::vector<dns::Record> nsecs;
    const char* error;
  };
  const Row rows[] = {
      {"name and wildcard covered", "c.example.", pick(z, {"a", "apex"}), nullptr},
      {"wildcard left open", "c.example.", pick(z, {"a"}), "no NSEC denies the wildcard"},
      {"name not covered", "c.example.", pick(z, {"apex", "wild"}), "no NSEC covers the name"},
      {"a wildcard would answer", "q.w.example.", pick(z, {"wild"}), "an NSEC shows the wildcard exists"},
      {"the name exists", "a.example.", pick(z, {"apex", "a"}), "no NSEC covers the name"},
      {"below a delegation", "www.z.example.", pick(z, {"z", "apex"}), "no NSEC covers the name"},
      {"after the last name", "zz.example.", pick(z, {"z", "apex"}), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto p = nsec_nxdomain(row.nsecs, N(row.name));
    if (!row.error)
      EXPECT_TRUE(p) << p.error();
    else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error(), row.error);
    }
  }
}

TEST(NsecDenial, NodataNeedsTheBitmapToLackTheType) {
  auto z = nsec_zone();
  struct Row {
    const char* what;
    const char* name;
    std::uint16_t type;
    std::vector<dns::Record> nsecs;
    bool proven;
  };
  const Row rows[] = {
      {"type absent at the name", "a.example.", AAAA, pick(z, {"a"}), true},
      {"type present at the name", "a.example.", A, pick(z, {"a"}), false},
      {"empty non-terminal", "x.example.", A, pick(z, {"wild"}), true},
      {"wildcard without the type", "q.w.example.", MX, pick(z, {"wild"}), true},
      {"wildcard with the type", "q.w.example.", TXT, pick(z, {"wild"}), false},
      {"delegation NSEC proves no A", "z.example.", A, pick(z, {"z"}), false},
      {"delegation NSEC proves no DS", "z.example.", DS, pick(z, {"z"}), true},
      {"apex NSEC cannot deny a DS", "example.", DS, pick(z, {"apex"}), false},
      {"nothing matches", "c.example.", A, pick(z, {"apex"}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(nsec_nodata(row.nsecs, N(row.name), row.type).has_value(), row.proven);
  }
}

TEST(NsecDenial, CutsAndWildcardExpansions) {
  auto z = nsec_zone();
  auto all = pick(z, {"apex", "a", "wild", "b.x", "z"});
  EXPECT_EQ(nsec_cut(all, N("z.example.")), CutProof::Insecure);
  EXPECT_EQ(nsec_cut(all, N("a.example.")), CutProof::NotACut);
  EXPECT_EQ(nsec_cut(all, N("c.example.")), CutProof::NotACut);
  EXPECT_EQ(nsec_cut(all, N("example.")), CutProof::Unproven);  // the child's own apex
  std::vector<dns::Record> with_ds{rr("s.example. 300 IN NSEC t.example. NS DS RRSIG NSEC")};
  EXPECT_EQ(nsec_cut(with_ds, N("s.example.")), CutProof::HasDs);
  EXPECT_EQ(nsec_cut(pick(z, {"a"}), N("zz.example.")), CutProof::Unproven);

  EXPECT_TRUE(nsec_wildcard_expansion(all, N("q.w.example."), 2));
  EXPECT_FALSE(nsec_wildcard_expansion(all, N("a.example."), 1));
  EXPECT_FALSE(nsec_wildcard_expansion(pick(z, {"apex"}), N("q.w.example."), 2));
}

TEST(NsecDenial, AWildcardExpansionComesFromTheWildcardBelowTheClosestEncloser) {
  // wc.example. has a wildcard, and so has its child sub.wc.example.
  const std::map<std::string, dns::Record> z = {
      {"apex", rr("example. 300 IN NSEC wc.example. SOA NS DNSKEY NSEC RRSIG")},
      {"wc", rr("wc.example. 300 IN NSEC *.wc.example. A NSEC RRSIG")},
      {"wc-wild", rr("*.wc.example. 300 IN NSEC sub.wc.example. TXT NSEC RRSIG")},
      {"sub", rr("sub.wc.example. 300 IN NSEC *.sub.wc.example. A NSEC RRSIG")},
      {"sub-wild", rr("*.sub.wc.example. 300 IN NSEC example. TXT NSEC RRSIG")},
  };
  struct Row {
    const char* what;
    const char* name;
    std::size_t encloser_labels;  // of the wildcard that signed the answer
    std::vector<dns::Record> nsecs;
    bool proven;
  };
  const Row rows[] = {
      {"the wildcard below the closest encloser", "a.sub.wc.example.", 3, pick(z, {"sub-wild"}), true},
      {"a farther wildcard although sub.wc exists", "a.sub.wc.example.", 2, pick(z, {"sub-wild"}), false},
      {"the farther wildcard with every NSEC", "a.sub.wc.example.", 2,
       pick(z, {"apex", "wc", "wc-wild", "sub", "sub-wild"}), false},
      {"a name right under wc", "b.wc.example.", 2, pick(z, {"wc-wild"}), true},
      {"a deeper name whose parent does not exist", "x.y.wc.example.", 2, pick(z, {"sub-wild"}), true},
      {"an empty non-terminal in the way",
       "q.wc.example.",
       2,
       {rr("*.wc.example. 300 IN NSEC r.q.wc.example. TXT NSEC RRSIG")},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto p = nsec_wildcard_expansion(row.nsecs, N(row.name), row.encloser_labels);
    EXPECT_EQ(p.has_value(), row.proven) << (p ? "" : p.error());
  }
  EXPECT_EQ(nsec_wildcard_expansion(pick(z, {"sub-wild"}), N("a.sub.wc.example."), 2).error(),
            "wildcard answer from *.wc.example. although the NSEC shows sub.wc.example. exists");
}

// An NSEC3 chain over `names` (name → types) of `zone`, salt abcd, 3 iterations.
std::vector<dns::Record> nsec3_chain(const std::string& zone, const std::map<std::string, std::string>& names,
                                     int flags = 0, std::uint16_t iterations = 3) {
  const std::uint8_t salt[] = {0xab, 0xcd};
  std::vector<std::pair<std::string, std::string>> hashed;
  for (auto& [name, types] : names)
    hashed.emplace_back(base32hex(nsec3_hash(N(name.c_str()), salt, iterations)), types);
  std::sort(hashed.begin(), hashed.end());
  std::vector<dns::Record> out;
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    const auto& next = hashed[(i + 1) % hashed.size()].first;
    out.push_back(rr(hashed[i].first + "." + zone + " 300 IN NSEC3 1 " + std::to_string(flags) + " " +
                     std::to_string(iterations) + " abcd " + next + " " + hashed[i].second));
  }
  return out;
}

const std::map<std::string, std::string> kNsec3Names = {
    {"example.", "SOA NS DNSKEY NSEC3PARAM RRSIG"},
    {"a.example.", "A RRSIG"},
    {"x.example.", ""},  // empty non-terminal above b.x
    {"b.x.example.", "A RRSIG"},
    {"*.w.example.", "TXT RRSIG"},
    {"w.example.", ""},
    {"z.example.", "NS"},
};

TEST(Nsec3Denial, ClosestEncloserProofsForNxdomain) {
  auto chain = nsec3_chain("example.", kNsec3Names);
  const auto zone = N("example.");
  Budget budget;
  auto nsec3_nxdomain = [&](const std::vector<dns::Record>& c, const dns::Name& z, const dns::Name& n) {
    return dnssec::nsec3_nxdomain(c, z, n, budget);
  };
  EXPECT_TRUE(nsec3_nxdomain(chain, zone, N("c.example.")));
  EXPECT_TRUE(nsec3_nxdomain(chain, zone, N("deep.c.example.")));
  EXPECT_EQ(nsec3_nxdomain(chain, zone, N("a.example.")).error(), "an NSEC3 shows the name exists");
  // The wildcard at w.example exists, so nothing under w is NXDOMAIN.
  EXPECT_EQ(nsec3_nxdomain(chain, zone, N("q.w.example.")).error(), "no NSEC3 denies the wildcard");
  // Only the apex's NSEC3: the next closer name is not covered.
  std::vector<dns::Record> apex_only;
  for (auto& r : chain)
    if (r.owner() ==
        N((base32hex(nsec3_hash(zone, std::vector<std::uint8_t>{0xab, 0xcd}, 3)) + ".example.").c_str()))
      apex_only.push_back(r);
  ASSERT_EQ(apex_only.size(), 1u);
  EXPECT_FALSE(nsec3_nxdomain(apex_only, zone, N("c.example.")));
  // NSEC3 records of another zone do not count.
  EXPECT_FALSE(nsec3_nxdomain(nsec3_chain("other.", {{"other.", "SOA"}}), zone, N("c.example.")));
  // Below the delegation the parent's NSEC3 cannot speak.
  EXPECT_FALSE(nsec3_nxdomain(chain, zone, N("www.z.example.")));
}

TEST(Nsec3Denial, IterationCountsAboveTheBoundsMakeAnswersInsecureThenBogus) {
  // Each proof hashes every label of the name again: a zone's iteration
  // count must not buy it our CPU. Above the lower bound its answers are
  // insecure without a hash spent, above the higher one they are bogus.
  const auto zone = N("example.");
  // Cut proofs are hashed up to the higher bound: a name that is no
  // delegation must never pass for an insecure one, or stripped signatures
  // of the zone's own data would pass as insecure.
  struct Row {
    std::uint16_t iterations;
    Nsec3Cost cost;
    CutProof delegation;  // z.example., unsigned
    CutProof host;        // a.example., no cut
  };
  const Row rows[] = {
      {0, Nsec3Cost::Affordable, CutProof::Insecure, CutProof::NotACut},
      {kNsec3InsecureIterations, Nsec3Cost::Affordable, CutProof::Insecure, CutProof::NotACut},
      {kNsec3InsecureIterations + 1, Nsec3Cost::Insecure, CutProof::Insecure, CutProof::NotACut},
      {kNsec3RefusedIterations, Nsec3Cost::Insecure, CutProof::Insecure, CutProof::NotACut},
      {kNsec3RefusedIterations + 1, Nsec3Cost::Refused, CutProof::Unproven, CutProof::Unproven},
      {2500, Nsec3Cost::Refused, CutProof::Unproven, CutProof::Unproven},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.iterations);
    auto chain = nsec3_chain("example.", kNsec3Names, 0, row.iterations);
    EXPECT_EQ(nsec3_cost(chain, zone), row.cost);
    Budget cut_budget;
    EXPECT_EQ(nsec3_cut(chain, zone, N("z.example."), cut_budget), row.delegation);
    EXPECT_EQ(nsec3_cut(chain, zone, N("a.example."), cut_budget), row.host);
    Budget budget;
    // The proofs themselves only ever hash the affordable chains.
    auto nx = nsec3_nxdomain(chain, zone, N("c.example."), budget);
    if (row.cost == Nsec3Cost::Affordable) {
      EXPECT_TRUE(nx) << nx.error();
      EXPECT_GT(budget.nsec3_hashes, 0u);
      EXPECT_EQ(budget.nsec3_hashes % (row.iterations + 1u), 0u);
    } else {
      EXPECT_EQ(nx.error(), "no usable NSEC3 in the zone");
      EXPECT_FALSE(nsec3_nodata(chain, zone, N("a.example."), AAAA, budget));
      EXPECT_EQ(budget.nsec3_hashes, 0u);
    }
  }
}

TEST(Nsec3Denial, ALongNameStopsAtTheLookupsHashCeiling) {
  const auto zone = N("example.");
  auto chain = nsec3_chain("example.", kNsec3Names, 0, kNsec3InsecureIterations);
  // 120 labels below the zone: each candidate encloser is hashed.
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "l.";
  long_name += "c.example.";
  Budget fresh;
  ASSERT_TRUE(nsec3_nxdomain(chain, zone, N(long_name.c_str()), fresh));
  EXPECT_LE(fresh.nsec3_hashes, Budget::kMaxNsec3Hashes);  // the longest names still fit
  EXPECT_GE(fresh.nsec3_hashes, 120u * (kNsec3InsecureIterations + 1));
  // A lookup that already spent most of its hashes stops short.
  Budget spent;
  spent.nsec3_hashes = Budget::kMaxNsec3Hashes - 10 * (kNsec3InsecureIterations + 1);
  EXPECT_FALSE(nsec3_nxdomain(chain, zone, N(long_name.c_str()), spent));
  EXPECT_EQ(spent.exhausted, Budget::Limit::Nsec3Hashes);
  EXPECT_LE(spent.nsec3_hashes, Budget::kMaxNsec3Hashes);
}

TEST(Nsec3Denial, NodataCutsAndOptOut) {
  auto chain = nsec3_chain("example.", kNsec3Names);
  const auto zone = N("example.");
  struct Row {
    const char* name;
    std::uint16_t type;
    bool proven;
  };
  const Row rows[] = {
      {"a.example.", AAAA, true}, {"a.example.", A, false},     {"x.example.", A, true},
      {"q.w.example.", MX, true}, {"q.w.example.", TXT, false}, {"z.example.", A, false},
      {"z.example.", DS, true},   {"example.", MX, true},       {"c.example.", A, false},
  };
  Budget budget;
  for (const auto& row : rows)
    EXPECT_EQ(nsec3_nodata(chain, zone, N(row.name), row.type, budget).has_value(), row.proven)
        << row.name << " " << row.type;

  EXPECT_EQ(nsec3_cut(chain, zone, N("z.example.")), CutProof::Insecure);
  EXPECT_EQ(nsec3_cut(chain, zone, N("a.example.")), CutProof::NotACut);
  EXPECT_EQ(nsec3_cut(chain, zone, N("c.example.")), CutProof::NotACut);

  // With opt-out the unsigned delegation has no NSEC3 of its own; the span
  // covering it proves it may be unsigned, and a DS query's NODATA holds.
  auto names = kNsec3Names;
  names.erase("z.example.");
  auto opt_out = nsec3_chain("example.", names, 1);
  EXPECT_EQ(nsec3_cut(opt_out, zone, N("z.example.")), CutProof::Insecure);
  EXPECT_TRUE(nsec3_nodata(opt_out, zone, N("z.example."), DS, budget));
  EXPECT_FALSE(nsec3_nodata(opt_out, zone, N("z.example."), A, budget));
  EXPECT_FALSE(nsec3_nodata(nsec3_chain("example.", names, 0), zone, N("z.example."), DS, budget));

  auto with_ds = nsec3_chain("example.", {{"example.", "SOA NS"}, {"s.example.", "NS DS"}});
  EXPECT_EQ(nsec3_cut(with_ds, zone, N("s.example.")), CutProof::HasDs);

  // A wildcard expansion: the next closer name below the encloser is covered.
  EXPECT_TRUE(nsec3_no_exact_match(chain, zone, N("q.w.example."), 2, budget));
  EXPECT_FALSE(nsec3_no_exact_match(chain, zone, N("a.example."), 1, budget));
}

}  // namespace
}  // namespace tarndns::resolver
