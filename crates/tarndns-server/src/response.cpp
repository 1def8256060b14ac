// Cutting, encoding and sending the one response of a request: the only
// place where a response is fitted to its client.

#include "response.hpp"

#include "response_log.hpp"
#include "tarndns/dns/reply.hpp"

namespace tarndns::server {

namespace {

constexpr std::size_t kTcpLimit = 65535;

ResponseInfo servfail_info() noexcept {
  ResponseInfo info;
  info.header.rcode = static_cast<std::uint16_t>(dns::Rcode::ServFail);
  return info;
}

// A bare SERVFAIL for a response that could not be encoded: the failed
// response's id, opcode, RD, RA, CD and question, no EDNS record.
dns::Message servfail_for(const dns::Message& response) {
  return dns::reply_to(response, dns::Rcode::ServFail,
                       {.recursion_available = response.header.ra, .edns = false});
}

dns::Header header_as_sent(dns::Header header, std::span<const std::uint8_t> wire) {
  header.tc = (wire[2] & 0x02) != 0;
  return header;
}

}  // namespace

std::size_t client_size_limit(const Request& request) noexcept {
  if (request.via == Via::Tcp) return kTcpLimit;
  if (!request.message.edns) return dns::kPlainDnsSize;
  return dns::clamp_edns_payload(request.message.edns->payload_size);
}

asio::awaitable<ResponseInfo> ResponseHandle::send(dns::Message response, Cut cut) {
  if (used_) co_return servfail_info();
  used_ = true;
  if (cut == Cut::PlainDnsEstimate) dns::cut_to_plain_estimate(request_->message, response);
  const std::size_t limit = client_size_limit(*request_);
  auto wire = dns::encode_message(response, limit);
  if (!wire) {
    // Tell the client something went wrong rather than leave it waiting.
    dns::Message fallback = servfail_for(response);
    auto fallback_wire = dns::encode_message(fallback, limit);
    if (!fallback_wire) {
      fallback.questions.clear();
      fallback_wire = dns::encode_message(fallback, limit);
    }
    if (fallback_wire && co_await writer_->write(*fallback_wire))
      log_response(*request_, header_as_sent(fallback.header, *fallback_wire));
    co_return servfail_info();
  }
  if (!co_await writer_->write(*wire)) co_return servfail_info();
  ResponseInfo info{header_as_sent(response.header, *wire)};
  log_response(*request_, info.header);
  co_return info;
}

}  // namespace tarndns::server
