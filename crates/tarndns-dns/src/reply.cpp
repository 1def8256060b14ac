// The response skeleton and the plain-DNS estimate cut.

#include "tarndns/dns/reply.hpp"

#include <algorithm>

namespace tarndns::dns {

namespace {

// The 12-byte header plus the question's type and class.
constexpr std::size_t kFixedOverhead = 16;
// Type, class, TTL and data length of a record.
constexpr std::size_t kRecordOverhead = 10;

std::size_t name_estimate(const Name& name) {
  return std::max<std::size_t>(name.label_bytes() + name.label_count(), 1);
}

}  // namespace

std::uint16_t clamp_edns_payload(std::uint16_t requested) noexcept {
  // Keeps an advertised payload size within kPlainDnsSize and kMaxEdnsPayload.
  return std::clamp(requested, kPlainDnsSize, kMaxEdnsPayload);
}

// The reply copies the id, opcode, RD and CD bits and the questions, and sets QR and the given
// rcode. An OPT record is added only when both the options and the request ask for EDNS; it
// carries version 0 and DO clear.
Message reply_to(const Message& request, std::uint16_t rcode, const ReplyOptions& options) {
  Message response;
  Header& h = response.header;
  h.id = request.header.id;
  h.qr = true;
  h.opcode = request.header.opcode;
  h.aa = options.authoritative;
  h.rd = request.header.rd;
  h.ra = options.recursion_available;
  h.cd = request.header.cd;
  h.rcode = rcode;
  response.questions = request.questions;
  if (options.edns && request.edns) {
    Edns edns;
    edns.payload_size = clamp_edns_payload(request.edns->payload_size);
    edns.version = 0;
    edns.dnssec_ok = false;
    response.edns = std::move(edns);
  }
  return response;
}

// Applies only to requests without EDNS. Answers are kept in order while their estimated cost fits
// the budget. The first answer that does not fit, and every answer after it, is removed and TC is
// set. Authority and additional sections are left as they are. The return value tells whether a
// cut happened.
bool cut_to_plain_estimate(const Message& request, Message& response) {
  if (request.edns) return false;
  const std::size_t q = request.questions.empty() ? 1 : name_estimate(request.questions.front().name);
  // Stops the unsigned subtraction from wrapping when the question alone uses up the size.
  std::size_t budget = kPlainDnsSize > kFixedOverhead + q ? kPlainDnsSize - kFixedOverhead - q : 0;
  auto& answers = response.answers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::size_t cost = kRecordOverhead + name_estimate(answers[i].owner()) + answers[i].rdata().size();
    if (cost > budget) {
      answers.erase(answers.begin() + static_cast<std::ptrdiff_t>(i), answers.end());
      response.header.tc = true;
      return true;
    }
    budget -= cost;
  }
  return false;
}

}  // namespace tarndns::dns
