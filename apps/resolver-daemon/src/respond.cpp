// The three replies of the request handler and the plain-DNS cut.

#include <algorithm>
#include <atomic>

#include "tarndns/core/metrics.hpp"
#include "tarndns/daemon/handler.hpp"

namespace tarndns::daemon {
namespace {

constexpr std::size_t kPlainDnsLimit = 512;
// The 12-byte header plus the question's type and class.
constexpr std::size_t kFixedOverhead = 16;
// Type, class, TTL and data length of a record.
constexpr std::size_t kRecordOverhead = 10;

std::size_t name_estimate(const dns::Name& name) {
  return std::max<std::size_t>(name.label_bytes() + name.label_count(), 1);
}

void bump(core::Metrics::Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint16_t clamp_edns_payload(std::uint16_t requested) noexcept {
  return std::clamp(requested, kMinEdnsPayload, kMaxEdnsPayload);
}

dns::Message TarnHandler::response_for(const dns::Message& request, std::uint16_t rcode, bool authoritative) {
  dns::Message response;
  auto& h = response.header;
  h.id = request.header.id;
  h.qr = true;
  h.opcode = request.header.opcode;
  h.aa = authoritative;
  h.tc = false;
  h.rd = request.header.rd;
  h.ra = true;
  h.ad = false;
  h.cd = request.header.cd;
  h.rcode = rcode;
  response.questions = request.questions;
  if (request.edns) {
    dns::Edns edns;
    edns.payload_size = clamp_edns_payload(request.edns->payload_size);
    edns.version = 0;
    edns.dnssec_ok = false;
    response.edns = std::move(edns);
  }
  return response;
}

std::pair<std::vector<dns::Record>, bool> TarnHandler::truncate_for_plain_dns(const dns::Message& request,
                                                                             std::span<const dns::Record> records) {
  if (request.edns) return {std::vector<dns::Record>(records.begin(), records.end()), false};

  const std::size_t q = request.questions.empty() ? 1 : name_estimate(request.questions.front().name);
  std::size_t budget = kPlainDnsLimit > kFixedOverhead + q ? kPlainDnsLimit - kFixedOverhead - q : 0;
  std::vector<dns::Record> kept;
  kept.reserve(records.size());
  for (const auto& record : records) {
    const std::size_t cost = kRecordOverhead + name_estimate(record.owner()) + record.rdata().size();
    if (cost > budget) return {std::move(kept), true};
    budget -= cost;
    kept.push_back(record);
  }
  return {std::move(kept), false};
}

asio::awaitable<server::ResponseInfo> TarnHandler::respond_with_code(const server::Request& request,
                                                                     server::ResponseHandle& response,
                                                                     dns::Rcode rcode, bool authoritative) const {
  switch (rcode) {
    case dns::Rcode::ServFail: bump(metrics_->servfail); break;
    case dns::Rcode::NXDomain: bump(metrics_->nxdomain); break;
    case dns::Rcode::NotImp: bump(metrics_->notimp); break;
    case dns::Rcode::Refused: bump(metrics_->refused); break;
    default: break;
  }
  co_return co_await response.send(response_for(request.message, static_cast<std::uint16_t>(rcode), authoritative));
}

asio::awaitable<server::ResponseInfo> TarnHandler::respond_blocked(const server::Request& request,
                                                                   server::ResponseHandle& response, dns::RType qtype,
                                                                   core::BlockResponse block_response) const {
  bump(metrics_->blocked);
  switch (block_response) {
    case core::BlockResponse::Nxdomain:
      co_return co_await respond_with_code(request, response, dns::Rcode::NXDomain, false);
    case core::BlockResponse::Refused:
      co_return co_await respond_with_code(request, response, dns::Rcode::Refused, false);
    case core::BlockResponse::Empty:
      co_return co_await respond_with_records(request, response, {}, false);
    case core::BlockResponse::ZeroIp: {
      std::vector<dns::Record> records;
      if (!request.message.questions.empty()) {
        const dns::Name& owner = request.message.questions.front().name;  // the case as received
        if (qtype == dns::RType::A) {
          records.push_back(dns::make_a(owner, 60, dns::IpAddress{false, {}}));
        } else if (qtype == dns::RType::AAAA) {
          records.push_back(dns::make_aaaa(owner, 60, dns::IpAddress{true, {}}));
        }
      }
      co_return co_await respond_with_records(request, response, records, false);
    }
  }
  co_return co_await respond_with_code(request, response, dns::Rcode::NXDomain, false);
}

asio::awaitable<server::ResponseInfo> TarnHandler::respond_with_records(const server::Request& request,
                                                                        server::ResponseHandle& response,
                                                                        std::span<const dns::Record> records,
                                                                        bool authoritative) const {
  auto message = response_for(request.message, static_cast<std::uint16_t>(dns::Rcode::NoError), authoritative);
  auto [kept, truncated] = truncate_for_plain_dns(request.message, records);
  message.answers = std::move(kept);
  message.header.tc = truncated;
  co_return co_await response.send(std::move(message));
}

}  // namespace tarndns::daemon
