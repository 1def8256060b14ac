#pragma once
// Building a response from the message it answers, and fitting it to what
// the client takes: the one place for the header copy, the EDNS record of a
// response and the cut of records that do not fit.
//
//   dns::Message reply = dns::reply_to(request, dns::Rcode::NXDomain, {.authoritative = true});
//   dns::cut_to_plain_estimate(request, reply);  // only without EDNS in the request

#include <cstddef>
#include <cstdint>

#include "tarndns/dns/message.hpp"
#include "tarndns/dns/rtype.hpp"

namespace tarndns::dns {

// A client without EDNS takes 512 bytes over UDP; the payload size a client
// advertises with EDNS is taken into 512..1232, so no response needs IP
// fragments.
inline constexpr std::uint16_t kPlainDnsSize = 512;
inline constexpr std::uint16_t kMaxEdnsPayload = 1232;

// The payload size a response advertises (and the UDP limit it is cut to)
// for a request that advertised `requested`.
std::uint16_t clamp_edns_payload(std::uint16_t requested) noexcept;

struct ReplyOptions {
  bool recursion_available = true;  // RA
  bool authoritative = false;       // AA
  // An EDNS record when the request carried one: version 0, DO clear, no
  // options, the request's payload size clamped. Never a copy of the request's.
  bool edns = true;
};

// A response to `request` with no records: id, opcode, RD, CD and the
// question section repeated as received; QR set; TC and AD clear; RA, AA and
// the EDNS record as `options` say; `rcode` (extended codes such as BADVERS
// travel in the EDNS record when the response has one).
Message reply_to(const Message& request, std::uint16_t rcode, const ReplyOptions& options = {});
inline Message reply_to(const Message& request, Rcode rcode, const ReplyOptions& options = {}) {
  return reply_to(request, static_cast<std::uint16_t>(rcode), options);
}

// The classic estimate for a request that carried no EDNS, whatever its
// transport: the answers of `response` are kept in order while they fit a
// budget of 512 - 16 - (the question name's label bytes + its label count),
// each costing 10 + its owner's label bytes + label count (at least 1) + its
// data length (name compression not counted). The first that does not fit
// and every one after it are dropped, and TC is set. A request with EDNS
// leaves `response` as it is. True when answers were dropped.
bool cut_to_plain_estimate(const Message& request, Message& response);

}  // namespace tarndns::dns
