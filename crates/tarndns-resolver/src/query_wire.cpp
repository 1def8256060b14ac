#include "query_wire.hpp"

#include <cstring>
#include <optional>

#include "tarndns/dns/big_endian.hpp"
#include "tarndns/dns/framing.hpp"

namespace tarndns::resolver {
namespace {

using dns::kHeaderSize;

using dns::get16;
using dns::put16;

std::uint8_t lower(std::uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
}

// End offset of the uncompressed name starting at `at`, or nullopt.
std::optional<std::size_t> name_end(std::span<const std::uint8_t> w, std::size_t at) noexcept {
  std::size_t total = 0;
  while (at < w.size()) {
    std::uint8_t len = w[at];
    if (len == 0) return at + 1;
    if (len > 63) return std::nullopt;  // pointer or reserved label type
    total += len + 1u;
    if (total > 255) return std::nullopt;
    at += len + 1u;
  }
  return std::nullopt;
}

}  // namespace

Wire build_query(const dns::Name& name, dns::RType type, std::uint16_t qclass, const QueryShape& shape) {
  auto qname = name.wire();
  Wire w;
  w.reserve(kHeaderSize + qname.size() + 4 + (shape.edns ? 11 : 0));
  put16(w, 0);                                         // id
  w.push_back(shape.recursion_desired ? 0x01 : 0x00);  // QR=0, opcode QUERY, RD
  w.push_back(shape.checking_disabled ? 0x10 : 0x00);  // RA, Z, AD=0, CD, rcode
  put16(w, 1);                                         // QDCOUNT
  put16(w, 0);                                         // ANCOUNT
  put16(w, 0);                                         // NSCOUNT
  put16(w, shape.edns ? 1 : 0);                        // ARCOUNT
  w.insert(w.end(), qname.begin(), qname.end());
  put16(w, type.value);
  put16(w, qclass);
  if (shape.edns) {
    w.push_back(0);  // root owner
    put16(w, dns::RType::OPT);
    put16(w, shape.edns_payload);
    w.push_back(0);                          // extended rcode
    w.push_back(0);                          // version 0
    put16(w, shape.dnssec_ok ? 0x8000 : 0);  // DO flag
    put16(w, 0);                             // no options
  }
  return w;
}

void set_message_id(Wire& wire, std::uint16_t id) noexcept {
  if (wire.size() < 2) return;
  dns::set16(wire.data(), id);
}

std::uint16_t message_id(std::span<const std::uint8_t> wire) noexcept {
  return wire.size() < 2 ? 0 : get16(&wire[0]);
}

bool answer_matches(std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer) noexcept {
  if (query.size() < kHeaderSize || answer.size() < kHeaderSize) return false;
  if (get16(&query[0]) != get16(&answer[0])) return false;
  if ((answer[2] & 0x80) == 0) return false;                  // not a response
  if ((answer[2] & 0x78) != (query[2] & 0x78)) return false;  // opcode
  if (get16(&answer[4]) != 1) return false;                   // exactly one question
  auto qend = name_end(query, kHeaderSize);
  auto aend = name_end(answer, kHeaderSize);
  if (!qend || !aend || *qend != *aend) return false;
  if (*aend + 4 > answer.size() || *qend + 4 > query.size()) return false;
  // Servers nearly always echo the name as asked: the byte compare settles
  // it, and only a name that differs in case is walked again.
  if (std::memcmp(&query[kHeaderSize], &answer[kHeaderSize], *qend - kHeaderSize) != 0) {
    for (std::size_t i = kHeaderSize; i < *qend; ++i)
      if (lower(query[i]) != lower(answer[i])) return false;
  }
  for (std::size_t i = 0; i < 4; ++i)
    if (query[*qend + i] != answer[*aend + i]) return false;  // type and class
  return true;
}

bool is_readable_response(std::span<const std::uint8_t> answer) noexcept {
  if (answer.size() < kHeaderSize || (answer[2] & 0x80) == 0 || get16(&answer[4]) != 1) return false;
  auto end = name_end(answer, kHeaderSize);
  return end && *end + 4 <= answer.size();
}

}  // namespace tarndns::resolver
