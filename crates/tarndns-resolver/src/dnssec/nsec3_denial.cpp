// Proofs from NSEC3 records: hashed owner names, closest-encloser proofs
// and opt-out spans.

#include <algorithm>

#include "dnssec/crypto.hpp"
#include "dnssec/denial.hpp"
#include "dnssec/names.hpp"

namespace tarndns::resolver::dnssec {
namespace {

struct Entry {
  std::vector<std::uint8_t> owner_hash;
  Nsec3 nsec3;
};

// The NSEC3 records of `zone` that share the first one's parameters
// (SHA-1 only, at most kNsec3InsecureIterations); others are ignored.
std::vector<Entry> entries(std::span<const dns::Record> records, const dns::Name& zone,
                           std::uint16_t max_iterations = kNsec3InsecureIterations) {
  std::vector<Entry> out;
  for (const auto& r : records) {
    auto n = read_nsec3(r);
    if (!n || n->hash_algorithm != 1 || n->iterations > max_iterations) continue;
    if (r.owner().label_count() != zone.label_count() + 1 || !is_at_or_below(r.owner(), zone)) continue;
    auto labels = r.owner().labels();
    auto hash = base32hex_decode(labels.front());
    if (hash.empty() || hash.size() != n->next_hash.size()) continue;
    if (!out.empty()) {
      const auto& p = out.front().nsec3;
      if (p.iterations != n->iterations || !std::ranges::equal(p.salt, n->salt)) continue;
    }
    out.push_back({std::move(hash), std::move(*n)});
  }
  return out;
}

// Hashes with the chain's parameters while the budget lasts; past it the
// hash is empty, which matches and covers nothing.
struct Hasher {
  const Nsec3& params;
  Budget& budget;
  std::vector<std::uint8_t> operator()(const dns::Name& n) const {
    if (!budget.spend_hashes(params.iterations + 1u)) return {};
    return nsec3_hash(n, params.salt, params.iterations);
  }
};

const Entry* matching(const std::vector<Entry>& es, const std::vector<std::uint8_t>& h) {
  if (h.empty()) return nullptr;
  for (const auto& e : es)
    if (e.owner_hash == h) return &e;
  return nullptr;
}

const Entry* covering(const std::vector<Entry>& es, const std::vector<std::uint8_t>& h) {
  if (h.empty()) return nullptr;
  for (const auto& e : es) {
    std::span<const std::uint8_t> owner = e.owner_hash, next = e.nsec3.next_hash;
    bool after_owner = std::ranges::lexicographical_compare(owner, h);
    bool before_next = std::ranges::lexicographical_compare(h, next);
    bool wraps = !std::ranges::lexicographical_compare(owner, next);  // the last NSEC3 of the chain
    if (wraps ? (after_owner || before_next) : (after_owner && before_next)) return &e;
  }
  return nullptr;
}

bool parent_side(const Nsec3& n) {
  return bitmap_has(n.bitmap, dns::RType::NS) && !bitmap_has(n.bitmap, dns::RType::SOA);
}

// RFC 5155 8.3: the closest provable encloser of `name` (matched by an
// NSEC3) and the NSEC3 covering the next closer name.
struct Encloser {
  dns::Name name;
  const Entry* next_closer_cover = nullptr;
};

std::optional<Encloser> closest_encloser(const std::vector<Entry>& es, const dns::Name& zone,
                                         const dns::Name& name, const Hasher& hash) {
  for (std::size_t labels = name.label_count(); labels-- > zone.label_count();) {
    dns::Name candidate = suffix_of(name, labels);
    auto h = hash(candidate);
    if (h.empty()) return std::nullopt;  // out of budget
    const Entry* m = matching(es, h);
    if (!m) continue;
    // A delegation's NSEC3 does not speak for the names below it.
    if (parent_side(m->nsec3) && !(candidate == zone)) return std::nullopt;
    const Entry* cover = covering(es, hash(suffix_of(name, labels + 1)));
    if (!cover) return std::nullopt;
    return Encloser{std::move(candidate), cover};
  }
  return std::nullopt;
}

bool denies_type(const Nsec3& n, std::uint16_t type, bool at_apex) {
  if (bitmap_has(n.bitmap, type) || bitmap_has(n.bitmap, dns::RType::CNAME)) return false;
  if (type != dns::RType::DS && parent_side(n)) return false;
  if (type == dns::RType::DS && bitmap_has(n.bitmap, dns::RType::SOA) && !at_apex) return false;
  return true;
}

}  // namespace

Nsec3Cost nsec3_cost(std::span<const dns::Record> records, const dns::Name& zone) {
  auto es = entries(records, zone, UINT16_MAX);
  if (es.empty()) return Nsec3Cost::Affordable;  // nothing to hash: the proofs fail on their own
  const auto iterations = es.front().nsec3.iterations;
  if (iterations > kNsec3RefusedIterations) return Nsec3Cost::Refused;
  if (iterations > kNsec3InsecureIterations) return Nsec3Cost::Insecure;
  return Nsec3Cost::Affordable;
}

Proof nsec3_nxdomain(std::span<const dns::Record> records, const dns::Name& zone, const dns::Name& name,
                     Budget& budget) {
  auto es = entries(records, zone);
  if (es.empty()) return std::unexpected("no usable NSEC3 in the zone");
  Hasher hash{es.front().nsec3, budget};
  if (matching(es, hash(name))) return std::unexpected("an NSEC3 shows the name exists");
  auto ce = closest_encloser(es, zone, name, hash);
  if (!ce) return std::unexpected("no NSEC3 closest-encloser proof");
  if (!covering(es, hash(wildcard_under(ce->name)))) return std::unexpected("no NSEC3 denies the wildcard");
  return {};
}

Proof nsec3_nodata(std::span<const dns::Record> records, const dns::Name& zone, const dns::Name& name,
                   std::uint16_t type, Budget& budget) {
  auto es = entries(records, zone);
  if (es.empty()) return std::unexpected("no usable NSEC3 in the zone");
  Hasher hash{es.front().nsec3, budget};
  if (const Entry* m = matching(es, hash(name))) {
    if (denies_type(m->nsec3, type, name == zone)) return {};
    return std::unexpected("the NSEC3 at the name lists the type");
  }
  auto ce = closest_encloser(es, zone, name, hash);
  if (!ce) return std::unexpected("no NSEC3 matches the name and no closest-encloser proof");
  // A DS query for an unsigned delegation inside an opt-out span.
  if (type == dns::RType::DS && ce->next_closer_cover->nsec3.opt_out()) return {};
  if (const Entry* w = matching(es, hash(wildcard_under(ce->name)))) {
    if (denies_type(w->nsec3, type, false)) return {};
    return std::unexpected("the wildcard NSEC3 lists the type");
  }
  return std::unexpected("no NSEC3 proves the type absent");
}

Proof nsec3_no_exact_match(std::span<const dns::Record> records, const dns::Name& zone, const dns::Name& name,
                           std::size_t encloser_labels, Budget& budget) {
  auto es = entries(records, zone);
  if (es.empty() || encloser_labels >= name.label_count())
    return std::unexpected("wildcard answer without an NSEC3 proof");
  Hasher hash{es.front().nsec3, budget};
  if (covering(es, hash(suffix_of(name, encloser_labels + 1)))) return {};
  return std::unexpected("wildcard answer without an NSEC3 covering the next closer name");
}

CutProof nsec3_cut(std::span<const dns::Record> records, const dns::Name& zone, const dns::Name& name) {
  Budget own;
  return nsec3_cut(records, zone, name, own);
}

CutProof nsec3_cut(std::span<const dns::Record> records, const dns::Name& zone, const dns::Name& name,
                   Budget& budget) {
  // Hashed up to the higher bound: calling a delegation insecure unproven
  // would let anyone strip the signatures of the zone's own data.
  auto es = entries(records, zone, kNsec3RefusedIterations);
  if (es.empty()) return CutProof::Unproven;
  Hasher hash{es.front().nsec3, budget};
  if (const Entry* m = matching(es, hash(name))) {
    const auto& b = m->nsec3.bitmap;
    if (bitmap_has(b, dns::RType::DS)) return CutProof::HasDs;
    if (bitmap_has(b, dns::RType::SOA)) return CutProof::Unproven;
    return bitmap_has(b, dns::RType::NS) ? CutProof::Insecure : CutProof::NotACut;
  }
  auto ce = closest_encloser(es, zone, name, hash);
  if (!ce) return CutProof::Unproven;
  // Inside an opt-out span an unsigned delegation may hide; otherwise the
  // name does not exist and is no cut.
  return ce->next_closer_cover->nsec3.opt_out() ? CutProof::Insecure : CutProof::NotACut;
}

}  // namespace tarndns::resolver::dnssec
