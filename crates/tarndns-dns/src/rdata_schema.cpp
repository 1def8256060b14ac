/*
 * Maps record types to the field layouts of their data, each table ending with End, and tells
 * which types' names may be compressed. Types not listed get an empty span, meaning the data is
 * opaque. `svc_params_well_formed` checks only the framing of SVCB parameters: each four-byte key
 * and length header, and that the value stays in bounds.
 */
#include "rdata_schema.hpp"

#include "tarndns/dns/rtype.hpp"
#include "wire.hpp"

namespace tarndns::dns::rdata {

namespace {
using F = Field;
// A data is a single four-byte field, checked only for its length.
constexpr Field kA[] = {F::U32, F::End};
constexpr Field kAaaa[] = {F::Addr16, F::End};
constexpr Field kOneName[] = {F::Name, F::End};
constexpr Field kTwoNames[] = {F::Name, F::Name, F::End};
constexpr Field kPrefName[] = {F::U16, F::Name, F::End};
constexpr Field kSoa[] = {F::Name, F::Name, F::U32, F::U32, F::U32, F::U32, F::U32, F::End};
constexpr Field kSrv[] = {F::U16, F::U16, F::U16, F::Name, F::End};
constexpr Field kNaptr[] = {F::U16, F::U16, F::CharString, F::CharString, F::CharString, F::Name, F::End};
constexpr Field kPx[] = {F::U16, F::Name, F::Name, F::End};
// SVCB and HTTPS data: a priority, a target name, then parameters running to the end.
constexpr Field kSvcb[] = {F::U16, F::Name, F::SvcParams, F::End};
}  // namespace

std::span<const Field> schema(std::uint16_t type) noexcept {
  switch (type) {
    case RType::A: return kA;
    case RType::AAAA: return kAaaa;
    case RType::NS:
    case 3 /*MD*/:
    case 4 /*MF*/:
    case RType::CNAME:
    case 7 /*MB*/:
    case 8 /*MG*/:
    case 9 /*MR*/:
    case RType::PTR:
    case 39 /*DNAME*/: return kOneName;
    case 14 /*MINFO*/:
    case 17 /*RP*/: return kTwoNames;
    case RType::MX:
    case 18 /*AFSDB*/:
    case 21 /*RT*/:
    case 36 /*KX*/: return kPrefName;
    case RType::SOA: return kSoa;
    case RType::SRV: return kSrv;
    case 35 /*NAPTR*/: return kNaptr;
    case 26 /*PX*/: return kPx;
    case RType::SVCB:
    case RType::HTTPS: return kSvcb;
    default: return {};
  }
}

// This set is narrower than the schema's name-bearing types: DNAME, RP, AFSDB, RT, KX, SRV, NAPTR,
// PX, SVCB and HTTPS return false, so their names are written out in full.
bool names_compressible(std::uint16_t type) noexcept {
  switch (type) {
    case RType::NS:
    case 3:
    case 4:
    case RType::CNAME:
    case RType::SOA:
    case 7:
    case 8:
    case 9:
    case RType::PTR:
    case 14:
    case RType::MX: return true;
    default: return false;
  }
}

// Keys are not checked, only framing. Empty data passes, and one to three trailing bytes fail. For
// example, 5 bytes whose header claims length 2 leave 1 byte after the header and return false.
bool svc_params_well_formed(std::span<const std::uint8_t> data) noexcept {
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return false;
    const std::size_t length = get16(&data[pos + 2]);
    pos += 4;
    if (data.size() - pos < length) return false;
    pos += length;
  }
  return true;
}

}  // namespace tarndns::dns::rdata
