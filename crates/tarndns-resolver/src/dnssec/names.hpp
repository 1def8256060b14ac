#pragma once
// Name relations the validator needs: ancestry, canonical order (RFC 4034
// 6.1) and the few names it derives (parent, wildcard, closest encloser).

#include <compare>
#include <cstddef>
#include <string>

#include "tarndns/dns/name.hpp"

namespace tarndns::resolver::dnssec {

// True when `name` is `zone` or lies below it (letter case ignored).
bool is_at_or_below(const dns::Name& name, const dns::Name& zone);
// The name without its leftmost label; the root stays the root.
dns::Name parent_of(const dns::Name& name);
// The rightmost `labels` labels of `name` (the root for 0).
dns::Name suffix_of(const dns::Name& name, std::size_t labels);
// "*." in front of `name`.
dns::Name wildcard_under(const dns::Name& name);
// Labels shared from the right by `a` and `b`.
std::size_t common_labels(const dns::Name& a, const dns::Name& b);
// Canonical DNS order: labels compared from the right, bytes lower-cased.
std::strong_ordering canonical_compare(const dns::Name& a, const dns::Name& b);
// True when `owner` < `name` < `next` in canonical order, where the last
// NSEC of a zone (whose `next` is the apex) covers everything after it.
bool nsec_covers(const dns::Name& owner, const dns::Name& next, const dns::Name& name);
// Lower-cased wire form: a key for maps.
std::string name_key(const dns::Name& name);

}  // namespace tarndns::resolver::dnssec
