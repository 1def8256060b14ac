// Proofs from NSEC records.

#include <fmt/format.h>

#include "dnssec/denial.hpp"
#include "dnssec/names.hpp"

namespace tarndns::resolver::dnssec {
namespace {

struct Entry {
  const dns::Record* record;
  Nsec nsec;
};

std::vector<Entry> entries(std::span<const dns::Record> nsecs) {
  std::vector<Entry> out;
  for (const auto& r : nsecs)
    if (auto n = read_nsec(r)) out.push_back({&r, std::move(*n)});
  return out;
}

const Entry* matching(const std::vector<Entry>& es, const dns::Name& name) {
  for (const auto& e : es)
    if (e.record->owner() == name) return &e;
  return nullptr;
}

bool parent_side(const Nsec& n) {
  return bitmap_has(n.bitmap, dns::RType::NS) && !bitmap_has(n.bitmap, dns::RType::SOA);
}

const Entry* covering(const std::vector<Entry>& es, const dns::Name& name) {
  for (const auto& e : es) {
    if (!nsec_covers(e.record->owner(), e.nsec.next, name)) continue;
    // A delegation's NSEC says nothing about the names in the child zone.
    if (parent_side(e.nsec) && is_at_or_below(name, e.record->owner())) continue;
    return &e;
  }
  return nullptr;
}

// The closest encloser that a covering NSEC implies (RFC 4035 5.4).
dns::Name closest_encloser(const Entry& cover, const dns::Name& name) {
  auto a = common_labels(cover.record->owner(), name);
  auto b = common_labels(cover.nsec.next, name);
  return suffix_of(name, std::max(a, b));
}

// The bitmap denies `type` at its owner.
bool denies_type(const Entry& e, std::uint16_t type) {
  const Nsec& n = e.nsec;
  if (bitmap_has(n.bitmap, type) || bitmap_has(n.bitmap, dns::RType::CNAME)) return false;
  // At a delegation the parent is authoritative for DS alone.
  if (type != dns::RType::DS && parent_side(n)) return false;
  // A child's apex NSEC cannot deny the DS that lives in the parent.
  if (type == dns::RType::DS && bitmap_has(n.bitmap, dns::RType::SOA) && !e.record->owner().is_root())
    return false;
  return true;
}

}  // namespace

Proof nsec_nxdomain(std::span<const dns::Record> nsecs, const dns::Name& name) {
  auto es = entries(nsecs);
  const Entry* cover = covering(es, name);
  if (!cover) return std::unexpected("no NSEC covers the name");
  auto wildcard = wildcard_under(closest_encloser(*cover, name));
  if (matching(es, wildcard)) return std::unexpected("an NSEC shows the wildcard exists");
  if (!covering(es, wildcard)) return std::unexpected("no NSEC denies the wildcard");
  return {};
}

Proof nsec_nodata(std::span<const dns::Record> nsecs, const dns::Name& name, std::uint16_t type) {
  auto es = entries(nsecs);
  if (const Entry* at = matching(es, name)) {
    if (denies_type(*at, type)) return {};
    return std::unexpected("the NSEC at the name lists the type");
  }
  const Entry* cover = covering(es, name);
  if (!cover) return std::unexpected("no NSEC matches or covers the name");
  // An empty non-terminal: the next name lies below it.
  if (is_at_or_below(cover->nsec.next, name) && !(cover->nsec.next == name)) return {};
  auto wildcard = wildcard_under(closest_encloser(*cover, name));
  if (const Entry* w = matching(es, wildcard)) {
    if (denies_type(*w, type)) return {};
    return std::unexpected("the wildcard NSEC lists the type");
  }
  return std::unexpected("no NSEC proves the type absent");
}

Proof nsec_wildcard_expansion(std::span<const dns::Record> nsecs, const dns::Name& name,
                              std::size_t encloser_labels) {
  auto es = entries(nsecs);
  const Entry* cover = covering(es, name);
  if (!cover) return std::unexpected("wildcard answer without an NSEC denying the name");
  // A closer encloser exists: the answer should have come from there (or
  // from a wildcard below it), not from this farther wildcard.
  auto encloser = closest_encloser(*cover, name);
  if (encloser.label_count() != encloser_labels)
    return std::unexpected(fmt::format("wildcard answer from *.{} although the NSEC shows {} exists",
                                       suffix_of(name, encloser_labels).to_text(), encloser.to_text()));
  return {};
}

CutProof nsec_cut(std::span<const dns::Record> nsecs, const dns::Name& name) {
  auto es = entries(nsecs);
  if (const Entry* at = matching(es, name)) {
    const auto& b = at->nsec.bitmap;
    if (bitmap_has(b, dns::RType::DS)) return CutProof::HasDs;
    if (bitmap_has(b, dns::RType::SOA)) return CutProof::Unproven;  // the child's apex NSEC
    return bitmap_has(b, dns::RType::NS) ? CutProof::Insecure : CutProof::NotACut;
  }
  // The name does not exist (or is an empty non-terminal): no cut there.
  if (covering(es, name)) return CutProof::NotACut;
  return CutProof::Unproven;
}

}  // namespace tarndns::resolver::dnssec
