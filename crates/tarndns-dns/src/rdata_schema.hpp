#pragma once
// The layout of record data for the types whose data holds names (and for
// A/AAAA, whose length is fixed). Decoding uses it to undo name compression
// and to refuse malformed data; encoding uses it to compress the names of
// the classic types.

#include <cstdint>
#include <span>

namespace tarndns::dns::rdata {

enum class Field : std::uint8_t {
  Name,        // a domain name
  U16,         // 2 bytes
  U32,         // 4 bytes
  Addr16,      // 16 bytes
  CharString,  // length-prefixed string
  SvcParams,   // key/length/value triples up to the end
  End,
};

// The fields of `type`, ending with End; empty span for opaque data.
std::span<const Field> schema(std::uint16_t type) noexcept;

// Whether names in this type's data may be compressed on the wire (the
// types of RFC 1035; later types must not be compressed by senders).
bool names_compressible(std::uint16_t type) noexcept;

// Checks SvcParams at data[pos, end): each key, length and value in bounds.
bool svc_params_well_formed(std::span<const std::uint8_t> data) noexcept;

}  // namespace tarndns::dns::rdata
