/*
 * Answers the name questions the DNSSEC validator asks: whether one name lies at or below another,
 * which labels two names share, how they sort in canonical order, and whether an NSEC owner/next
 * pair spans a name. Every helper works directly on the uncompressed wire form. It first finds
 * where each label starts, then compares labels from the right, folding only ASCII letters to
 * lower case. Nothing is shared between calls, so the functions can be called in any order.
 */
#include "dnssec/names.hpp"

#include <algorithm>
#include <vector>

namespace tarndns::resolver::dnssec {
namespace {

// Folds only the bytes 'A' to 'Z'; every other byte, including those above 127, passes through
// unchanged.
std::uint8_t lower(std::uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
}

// Offsets of the label length octets, leftmost first (the root not included).
std::vector<std::size_t> label_offsets(const dns::Name& n) {
  std::vector<std::size_t> out;
  auto w = n.wire();
  for (std::size_t at = 0; at < w.size() && w[at] != 0; at += w[at] + 1u) out.push_back(at);
  return out;
}

dns::Name from_wire_tail(const dns::Name& n, std::size_t offset) {
  auto w = n.wire();
  return *dns::Name::from_wire(w.subspan(offset));
}

// Compares byte by byte without regard to case; when one label is a prefix of the other, the
// shorter sorts first, so "ab" comes before "abc".
std::strong_ordering label_compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x <=> y;
  }
  return a.size() <=> b.size();
}

std::span<const std::uint8_t> label_at(const dns::Name& n, std::size_t offset) {
  auto w = n.wire();
  return w.subspan(offset + 1, w[offset]);
}

}  // namespace

bool is_at_or_below(const dns::Name& name, const dns::Name& zone) {
  auto nl = name.label_count(), zl = zone.label_count();
  // A name with fewer labels cannot lie below the zone, so the label walk is skipped.
  if (nl < zl) return false;
  return common_labels(name, zone) == zl;
}

dns::Name parent_of(const dns::Name& name) {
  if (name.is_root()) return name;
  // Skips the first length octet and the bytes it counts, which leaves the remaining labels as a
  // complete wire name.
  return from_wire_tail(name, name.wire()[0] + 1u);
}

dns::Name suffix_of(const dns::Name& name, std::size_t labels) {
  auto offs = label_offsets(name);
  // Asking for as many labels as the name has, or more, returns the whole name.
  if (labels >= offs.size()) return name;
  if (labels == 0) return dns::Name();
  return from_wire_tail(name, offs[offs.size() - labels]);
}

dns::Name wildcard_under(const dns::Name& name) {
  std::vector<std::uint8_t> w{1, '*'};
  w.insert(w.end(), name.wire().begin(), name.wire().end());
  return *dns::Name::from_wire(w);
}

std::size_t common_labels(const dns::Name& a, const dns::Name& b) {
  auto oa = label_offsets(a), ob = label_offsets(b);
  std::size_t n = 0;
  // Walks both names from their rightmost label and stops at the first mismatch; "a.example.com"
  // and "B.Example.com" share 2.
  while (n < oa.size() && n < ob.size()) {
    auto la = label_at(a, oa[oa.size() - 1 - n]);
    auto lb = label_at(b, ob[ob.size() - 1 - n]);
    if (label_compare(la, lb) != std::strong_ordering::equal) break;
    ++n;
  }
  return n;
}

std::strong_ordering canonical_compare(const dns::Name& a, const dns::Name& b) {
  auto oa = label_offsets(a), ob = label_offsets(b);
  std::size_t n = std::min(oa.size(), ob.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto c = label_compare(label_at(a, oa[oa.size() - 1 - i]), label_at(b, ob[ob.size() - 1 - i]));
    if (c != std::strong_ordering::equal) return c;
  }
  // When every shared label is equal, the name with fewer labels sorts first, so "example.com"
  // comes before "a.example.com".
  return oa.size() <=> ob.size();
}

bool nsec_covers(const dns::Name& owner, const dns::Name& next, const dns::Name& name) {
  auto lo = canonical_compare(owner, name);
  if (lo != std::strong_ordering::less) return false;
  auto wrap = canonical_compare(next, owner);
  // The last NSEC of the zone points back to the apex: it covers all names after it.
  if (wrap != std::strong_ordering::greater) return true;
  return canonical_compare(name, next) == std::strong_ordering::less;
}

std::string name_key(const dns::Name& name) {
  std::string k(name.wire().begin(), name.wire().end());
  // Length octets never exceed 63, which is below 'A', so the lower-casing changes only label
  // bytes.
  for (auto& c : k) c = static_cast<char>(lower(static_cast<std::uint8_t>(c)));
  return k;
}

}  // namespace tarndns::resolver::dnssec
