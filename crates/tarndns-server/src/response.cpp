// Encoding and sending the one response of a request.

#include <algorithm>

#include "response_log.hpp"
#include "tarndns/server/server.hpp"

namespace tarndns::server {

namespace {

constexpr std::size_t kPlainUdpLimit = 512;
constexpr std::size_t kEdnsUdpCeiling = 1232;
constexpr std::size_t kTcpLimit = 65535;

// A bare SERVFAIL for a response that could not be encoded.
dns::Message servfail_for(const dns::Message& response) {
  dns::Message fallback;
  fallback.header.id = response.header.id;
  fallback.header.qr = true;
  fallback.header.opcode = response.header.opcode;
  fallback.header.rd = response.header.rd;
  fallback.header.ra = response.header.ra;
  fallback.header.cd = response.header.cd;
  fallback.header.rcode = static_cast<std::uint16_t>(dns::Rcode::ServFail);
  fallback.questions = response.questions;
  return fallback;
}

dns::Header header_as_sent(dns::Header header, std::span<const std::uint8_t> wire) {
  header.tc = (wire[2] & 0x02) != 0;
  return header;
}

}  // namespace

std::string_view transport_name(Transport transport) noexcept {
  return transport == Transport::Udp ? "udp" : "tcp";
}

ResponseInfo servfail_info() noexcept {
  ResponseInfo info;
  info.header.rcode = static_cast<std::uint16_t>(dns::Rcode::ServFail);
  return info;
}

std::size_t client_size_limit(const Request& request) noexcept {
  if (request.transport == Transport::Tcp) return kTcpLimit;
  if (!request.message.edns) return kPlainUdpLimit;
  return std::clamp<std::size_t>(request.message.edns->payload_size, kPlainUdpLimit, kEdnsUdpCeiling);
}

asio::awaitable<ResponseInfo> ResponseHandle::send(dns::Message response) {
  if (used_) co_return servfail_info();
  used_ = true;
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
    if (fallback_wire && co_await channel_->write(*fallback_wire))
      log_response(*request_, header_as_sent(fallback.header, *fallback_wire));
    co_return servfail_info();
  }
  if (!co_await channel_->write(*wire)) co_return servfail_info();
  ResponseInfo info{header_as_sent(response.header, *wire)};
  log_response(*request_, info.header);
  co_return info;
}

}  // namespace tarndns::server
