#pragma once
// Upstream queries in wire form, built by hand (they are always the same
// shape), and the cheap check that an answer belongs to a query.

#include <cstdint>
#include <span>

#include "tarndns/dns/name.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver {

struct QueryShape {
  bool recursion_desired = true;
  bool edns = true;
  std::uint16_t edns_payload = 1232;
  bool dnssec_ok = false;
  bool checking_disabled = false;  // CD: the answer is checked here, not upstream
};

// One question, id 0 (set per request with `set_message_id`).
Wire build_query(const dns::Name& name, dns::RType type, std::uint16_t qclass, const QueryShape& shape);

void set_message_id(Wire& wire, std::uint16_t id) noexcept;
std::uint16_t message_id(std::span<const std::uint8_t> wire) noexcept;

// True when `answer` is a response (QR set) with the query's id and exactly
// its question: same name (letter case ignored), type and class. A
// compressed or malformed question never matches.
bool answer_matches(std::span<const std::uint8_t> query, std::span<const std::uint8_t> answer) noexcept;

// Whether `answer` reads as a response with one whole question, whatever
// that question is: on a stream, a frame that does not is out of step.
bool is_readable_response(std::span<const std::uint8_t> answer) noexcept;

}  // namespace tarndns::resolver
