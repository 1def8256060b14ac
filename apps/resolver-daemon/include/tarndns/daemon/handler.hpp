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

// The EDNS payload size a response advertises: the request's, clamped.
inline constexpr std::uint16_t kMinEdnsPayload = 512;
inline constexpr std::uint16_t kMaxEdnsPayload = 1232;
std::uint16_t clamp_edns_payload(std::uint16_t requested) noexcept;

class TarnHandler final : public server::RequestHandler {
 public:
  TarnHandler(std::shared_ptr<const policy::PolicyEngine> policy,
              std::shared_ptr<const forwarder::Forwarder> forwarder,
              std::shared_ptr<const forwarder::HealthMonitor> health, std::shared_ptr<core::Metrics> metrics,
              bool debug_queries);
  static std::shared_ptr<TarnHandler> from_runtime(const DaemonRuntime& runtime);

  asio::awaitable<server::ResponseInfo> handle_request(const server::Request& request,
                                                       server::ResponseHandle& response) override;

  // ---- replies (each sends exactly one response) ----------------------------

  // No records; counts servfail, nxdomain, notimp or refused for those codes.
  asio::awaitable<server::ResponseInfo> respond_with_code(const server::Request& request,
                                                          server::ResponseHandle& response, dns::Rcode rcode,
                                                          bool authoritative) const;
  // Counts `blocked`, then answers as `block_response` says.
  asio::awaitable<server::ResponseInfo> respond_blocked(const server::Request& request,
                                                        server::ResponseHandle& response, dns::RType qtype,
                                                        core::BlockResponse block_response) const;
  // NOERROR with the records, cut to the plain-DNS budget without EDNS.
  asio::awaitable<server::ResponseInfo> respond_with_records(const server::Request& request,
                                                             server::ResponseHandle& response,
                                                             std::span<const dns::Record> records,
                                                             bool authoritative) const;

  // Without EDNS: the records that fit the classic 512-byte estimate, in
  // order, and whether any were dropped. With EDNS: all of them.
  static std::pair<std::vector<dns::Record>, bool> truncate_for_plain_dns(const dns::Message& request,
                                                                          std::span<const dns::Record> records);

  // The response skeleton for `request`: id, opcode, RD, CD and the question
  // repeated; QR and RA set; AD clear; EDNS version 0 (DO clear, no options,
  // clamped payload) exactly when the request carried EDNS.
  static dns::Message response_for(const dns::Message& request, std::uint16_t rcode, bool authoritative);

 private:
  struct Query;
  asio::awaitable<server::ResponseInfo> forward(const server::Request& request, server::ResponseHandle& response,
                                                const Query& query, std::optional<std::string> route, bool internal,
                                                bool from_split) const;

  std::shared_ptr<const policy::PolicyEngine> policy_;
  std::shared_ptr<const forwarder::Forwarder> forwarder_;
  std::shared_ptr<const forwarder::HealthMonitor> health_;
  std::shared_ptr<core::Metrics> metrics_;
  bool debug_queries_;
};

}  // namespace tarndns::daemon
