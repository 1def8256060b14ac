#pragma once
// The request handler the DNS server calls for every decoded query: a short
// pipeline of early checks, policy, group choice, forwarding, answer check
// and exactly one reply.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarndns/core/config.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/server/server.hpp"

namespace tarndns::core {
struct Metrics;
}
namespace tarndns::policy {
class PolicyEngine;
}
namespace tarndns::forwarder {
class Forwarder;
class HealthMonitor;
}  // namespace tarndns::forwarder

namespace tarndns::daemon {

struct DaemonRuntime;

class TarnHandler final : public server::RequestHandler {
 public:
  TarnHandler(std::shared_ptr<const policy::PolicyEngine> policy,
              std::shared_ptr<const forwarder::Forwarder> forwarder,
              std::shared_ptr<const forwarder::HealthMonitor> health, std::shared_ptr<core::Metrics> metrics,
              bool debug_queries);
  static std::shared_ptr<TarnHandler> from_runtime(const DaemonRuntime& runtime);

  asio::awaitable<server::ResponseInfo> handle_request(const server::Request& request,
                                                       server::ResponseHandle& response) override;

 private:
  struct Query;
  // The reply tests call the three replies below directly.
  friend struct ReplyAccess;

  // ---- replies (each sends exactly one response) ----------------------------
  // Built by `dns::reply_to` from the request: id, opcode, RD, CD and the
  // question repeated; QR and RA set; AD clear; EDNS version 0 (DO clear, no
  // options, clamped payload) exactly when the request carried EDNS. Sent
  // with `server::Cut::PlainDnsEstimate`: without EDNS, whatever the
  // transport, only the answers within the classic 512-byte estimate go.

  // No records; counts servfail, nxdomain, notimp or refused for those codes.
  asio::awaitable<server::ResponseInfo> respond_with_code(const server::Request& request,
                                                          server::ResponseHandle& response, dns::Rcode rcode,
                                                          bool authoritative) const;
  // Counts `blocked`, then answers as `block_response` says.
  asio::awaitable<server::ResponseInfo> respond_blocked(const server::Request& request,
                                                        server::ResponseHandle& response, dns::RType qtype,
                                                        core::BlockResponse block_response) const;
  // NOERROR with the records (TC when the plain-DNS estimate dropped some).
  asio::awaitable<server::ResponseInfo> respond_with_records(const server::Request& request,
                                                             server::ResponseHandle& response,
                                                             std::span<const dns::Record> records,
                                                             bool authoritative) const;

  asio::awaitable<server::ResponseInfo> forward(const server::Request& request,
                                                server::ResponseHandle& response, const Query& query,
                                                std::optional<std::string> route, bool internal,
                                                bool from_split) const;

  std::shared_ptr<const policy::PolicyEngine> policy_;
  std::shared_ptr<const forwarder::Forwarder> forwarder_;
  std::shared_ptr<const forwarder::HealthMonitor> health_;
  std::shared_ptr<core::Metrics> metrics_;
  bool debug_queries_;
};

}  // namespace tarndns::daemon
