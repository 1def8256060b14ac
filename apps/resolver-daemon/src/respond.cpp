// The three replies of the request handler. The response skeleton comes
// from `dns::reply_to`; the plain-DNS cut is made by the server's send.

#include <atomic>

#include "tarndns/core/metrics.hpp"
#include "tarndns/daemon/handler.hpp"
#include "tarndns/dns/reply.hpp"

namespace tarndns::daemon {
namespace {

// Relaxed ordering is enough because the counters only tally and order no other memory.
void bump(core::Metrics::Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// Only ServFail, NXDomain, NotImp and Refused have counters; NoError and any other code are sent
// uncounted. The reply mirrors the request through reply_to, with the authoritative flag passed
// through unchanged.
asio::awaitable<server::ResponseInfo> TarnHandler::respond_with_code(const server::Request& request,
                                                                     server::ResponseHandle& response,
                                                                     dns::Rcode rcode,
                                                                     bool authoritative) const {
  switch (rcode) {
    case dns::Rcode::ServFail: bump(metrics_->servfail); break;
    case dns::Rcode::NXDomain: bump(metrics_->nxdomain); break;
    case dns::Rcode::NotImp: bump(metrics_->notimp); break;
    case dns::Rcode::Refused: bump(metrics_->refused); break;
    default: break;
  }
  co_return co_await response.send(dns::reply_to(request.message, rcode, {.authoritative = authoritative}),
                                   server::Cut::PlainDnsEstimate);
}

asio::awaitable<server::ResponseInfo> TarnHandler::respond_blocked(const server::Request& request,
                                                                   server::ResponseHandle& response,
                                                                   dns::RType qtype,
                                                                   core::BlockResponse block_response) const {
  // Counted once here. The NXDomain and Refused paths also bump their rcode counter in
  // respond_with_code, so one blocked query counts twice.
  bump(metrics_->blocked);
  switch (block_response) {
    case core::BlockResponse::Nxdomain:
      co_return co_await respond_with_code(request, response, dns::Rcode::NXDomain, false);
    case core::BlockResponse::Refused:
      co_return co_await respond_with_code(request, response, dns::Rcode::Refused, false);
    // Empty means NoError with no answer records.
    case core::BlockResponse::Empty: co_return co_await respond_with_records(request, response, {}, false);
    case core::BlockResponse::ZeroIp: {
      std::vector<dns::Record> records;
      // Without a question there is no owner, so the answer section stays empty. A gets one A
      // record and AAAA one AAAA record, each with TTL 60 and empty address bytes. Any other type
      // gets NoError with no answers.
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
  // Reached only for a value outside the four enumerators, which falls back to NXDomain.
  co_return co_await respond_with_code(request, response, dns::Rcode::NXDomain, false);
}

asio::awaitable<server::ResponseInfo> TarnHandler::respond_with_records(const server::Request& request,
                                                                        server::ResponseHandle& response,
                                                                        std::span<const dns::Record> records,
                                                                        bool authoritative) const {
  // The NoError skeleton's answers are replaced by copies of `records`.
  auto message = dns::reply_to(request.message, dns::Rcode::NoError, {.authoritative = authoritative});
  message.answers.assign(records.begin(), records.end());
  co_return co_await response.send(std::move(message), server::Cut::PlainDnsEstimate);
}

}  // namespace tarndns::daemon
