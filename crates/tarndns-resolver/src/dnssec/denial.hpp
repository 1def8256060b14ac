#pragma once
// Denial of existence: what a set of NSEC or NSEC3 records (their
// signatures already checked) proves about a name. Each proof function
// says nothing on success and why the proof fails otherwise.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "dnssec/budget.hpp"
#include "dnssec/rdata.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"

namespace tarndns::resolver::dnssec {

using Proof = std::expected<void, std::string>;

// What the parent side says about a DS query's name.
enum class CutProof {
  Insecure,  // a delegation without DS (or one an opt-out span may hide)
  NotACut,   // no delegation there: the name belongs to the parent's zone
  HasDs,     // the denial contradicts itself: the bitmap lists DS
  Unproven,  // the records prove none of the above
};

// NSEC (RFC 4035 5.4, RFC 6840 4.1, 4.3).
// NXDOMAIN: one NSEC covers `name`, one covers the wildcard at its closest encloser.
Proof nsec_nxdomain(std::span<const dns::Record> nsecs, const dns::Name& name);
// NODATA: an NSEC at `name` without `type` and CNAME (a parent-side NSEC
// proves nothing but DS absence), an empty non-terminal, or a wildcard
// NODATA (covering NSEC + wildcard NSEC without the type).
Proof nsec_nodata(std::span<const dns::Record> nsecs, const dns::Name& name, std::uint16_t type);
// A wildcard expansion to `name` from the wildcard whose closest encloser
// has `encloser_labels` labels: an NSEC covers `name`, and the closest
// encloser it implies is that of the wildcard (no closer name exists).
Proof nsec_wildcard_expansion(std::span<const dns::Record> nsecs, const dns::Name& name,
                              std::size_t encloser_labels);
CutProof nsec_cut(std::span<const dns::Record> nsecs, const dns::Name& name);

// NSEC3 (RFC 5155 8). `zone` is the signer: only NSEC3 records directly
// under it count. Every name hashed is spent from `budget` (iterations + 1
// rounds); when it runs out the proof fails and `budget.exhausted` says why.
//
// The zone, not we, chooses the iteration count (up to 65535), and a proof
// hashes every label of a name: above `kNsec3InsecureIterations` a chain is
// not worth its hashes and the answers it denies are insecure (RFC 9276
// 3.2); above `kNsec3RefusedIterations` it proves nothing and they are bogus.
inline constexpr std::uint16_t kNsec3InsecureIterations = 50;
inline constexpr std::uint16_t kNsec3RefusedIterations = 150;
enum class Nsec3Cost { Affordable, Insecure, Refused };
// The cost class of the chain whose records `nsec3s` are (the parameters of
// the first usable record of `zone`, as the proofs use them).
Nsec3Cost nsec3_cost(std::span<const dns::Record> nsec3s, const dns::Name& zone);

Proof nsec3_nxdomain(std::span<const dns::Record> nsec3s, const dns::Name& zone, const dns::Name& name,
                     Budget& budget);
Proof nsec3_nodata(std::span<const dns::Record> nsec3s, const dns::Name& zone, const dns::Name& name,
                   std::uint16_t type, Budget& budget);
// A wildcard expansion to `name` from the wildcard whose closest encloser
// has `encloser_labels` labels: the next closer name is covered.
Proof nsec3_no_exact_match(std::span<const dns::Record> nsec3s, const dns::Name& zone, const dns::Name& name,
                           std::size_t encloser_labels, Budget& budget);
// Unlike the proofs above, a cut proof hashes chains up to
// `kNsec3RefusedIterations`: the walk down to an unsigned RRset asks for
// the DS of its names, and calling each of them an insecure delegation
// without a proof would let anyone strip the zone's signatures.
CutProof nsec3_cut(std::span<const dns::Record> nsec3s, const dns::Name& zone, const dns::Name& name,
                   Budget& budget);
// As above, with a budget of its own.
CutProof nsec3_cut(std::span<const dns::Record> nsec3s, const dns::Name& zone, const dns::Name& name);

}  // namespace tarndns::resolver::dnssec
