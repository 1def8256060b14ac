// The road of one query: early checks -> policy -> group choice -> forward
// -> answer check -> reply. Each stage is a small step below; every path
// ends in exactly one of the replies of respond.cpp.

#include "tarndns/daemon/handler.hpp"

#include <atomic>

#include "tarndns/core/log.hpp"
#include "tarndns/core/metrics.hpp"
#include "tarndns/core/name.hpp"
#include "tarndns/daemon/runtime.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/forwarder/health.hpp"
#include "tarndns/policy/engine.hpp"
#include "tarndns/policy/rebinding.hpp"

namespace tarndns::daemon {
namespace {

namespace log = core::log;
using policy::AnswerFinding;
using policy::PostResolveDecision;
using policy::PreResolveDecision;

constexpr std::string_view kHandlerTarget = "tarndns_daemon::handler";
// Debug query lines use this target, which build_directive_text sets to debug only when
// debug_queries is on and to off otherwise.
constexpr std::string_view kQueryDebugTarget = "tarndns::query_debug";

// The counters are plain totals, so a relaxed increment is enough.
void bump(core::Metrics::Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

bool is_zone_transfer_or_any(dns::RType type) {
  return type == dns::RType::ANY || type == dns::RType::AXFR || type == dns::RType::IXFR;
}

}  // namespace

// The question as policy sees it: the name after core::normalize_domain, and the requested type.
struct TarnHandler::Query {
  std::string name;  // normalised
  dns::RType type;
};

TarnHandler::TarnHandler(std::shared_ptr<const policy::PolicyEngine> policy,
                         std::shared_ptr<const forwarder::Forwarder> forwarder,
                         std::shared_ptr<const forwarder::HealthMonitor> health,
                         std::shared_ptr<core::Metrics> metrics, bool debug_queries)
    : policy_(std::move(policy)),
      forwarder_(std::move(forwarder)),
      health_(std::move(health)),
      metrics_(std::move(metrics)),
      debug_queries_(debug_queries) {}

// The shared pointers are copied out of the runtime, so the handler keeps the policy, forwarder,
// health monitor and metrics alive on its own.
std::shared_ptr<TarnHandler> TarnHandler::from_runtime(const DaemonRuntime& runtime) {
  return std::make_shared<TarnHandler>(runtime.policy, runtime.forwarder, runtime.health, runtime.metrics,
                                       runtime.config.logging.debug_queries);
}

asio::awaitable<server::ResponseInfo> TarnHandler::handle_request(const server::Request& request,
                                                                  server::ResponseHandle& response) {
  const dns::Message& msg = request.message;

  // Counting.
  bump(metrics_->queries_total);
  // Every request is counted in the total and in exactly one of the UDP or TCP counters before any
  // check can reject it.
  bump(request.via == server::Via::Udp ? metrics_->queries_udp : metrics_->queries_tcp);

  // Early checks, before any name is converted.
  if (msg.header.qr || msg.header.opcode != dns::opcode::QUERY) {
    // A message with QR set (a response) or an opcode other than QUERY is counted as malformed and
    // answered with NOTIMP.
    bump(metrics_->malformed);
    co_return co_await respond_with_code(request, response, dns::Rcode::NotImp, false);
  }
  if (msg.edns && msg.edns->version != 0) {
    // An EDNS version other than 0 gets BADVERS and is not counted as malformed.
    co_return co_await respond_with_code(request, response, dns::Rcode::BadVers, false);
  }
  if (msg.questions.empty()) {
    bump(metrics_->malformed);
    co_return co_await respond_with_code(request, response, dns::Rcode::FormErr, false);
  }
  // Only the first question is looked at; any further questions are ignored.
  const dns::Question& question = msg.questions.front();
  // ANY, AXFR and IXFR are refused with NOTIMP before the class is checked.
  if (is_zone_transfer_or_any(question.type)) {
    co_return co_await respond_with_code(request, response, dns::Rcode::NotImp, false);
  }
  if (question.qclass != dns::rclass::IN) {
    co_return co_await respond_with_code(request, response, dns::Rcode::Refused, false);
  }
  // A name the normaliser rejects is a FORMERR; from here on policy sees only the normalised text.
  auto normalized = core::normalize_domain(question.name.to_text());
  if (!normalized) {
    bump(metrics_->malformed);
    co_return co_await respond_with_code(request, response, dns::Rcode::FormErr, false);
  }
  const Query query{std::move(*normalized), question.type};

  // Both the configuration switch and the log filter must allow it, so names are logged only on
  // explicit opt-in.
  if (debug_queries_ && log::enabled(log::Level::Debug, kQueryDebugTarget)) {
    log::emit(log::Level::Debug, kQueryDebugTarget, "query",
              {log::display("name", query.name), log::display("rtype", std::string(query.type.mnemonic()))});
  }

  // Policy before forwarding.
  bool allow_override = false;
  // pre_resolve_counted sets allow_override through its reference argument; the handler only
  // counts it.
  PreResolveDecision decision = policy_->pre_resolve_counted(query.name, query.type, allow_override);
  if (allow_override) bump(metrics_->allow_overrides);

  // Decisions are tried in this order: local records, local NXDOMAIN, blocked. The final flag to
  // the respond calls is true only for the two local-zone replies.
  if (const auto* local = decision.get<PreResolveDecision::LocalRecords>()) {
    bump(metrics_->local_zone_answers);
    co_return co_await respond_with_records(request, response, local->records, true);
  }
  if (decision.is<PreResolveDecision::LocalNxDomain>()) {
    bump(metrics_->local_zone_answers);
    co_return co_await respond_with_code(request, response, dns::Rcode::NXDomain, true);
  }
  if (const auto* blocked = decision.get<PreResolveDecision::Blocked>()) {
    co_return co_await respond_blocked(request, response, query.type, blocked->block_response);
  }
  const auto& fwd = *decision.get<PreResolveDecision::Forward>();
  // Anything else is forwarded with the route, internal flag and split flag that the policy chose.
  co_return co_await forward(request, response, query, fwd.group, fwd.internal, fwd.from_split);
}

asio::awaitable<server::ResponseInfo> TarnHandler::forward(const server::Request& request,
                                                           server::ResponseHandle& response,
                                                           const Query& query,
                                                           std::optional<std::string> route, bool internal,
                                                           bool from_split) const {
  // Group choice.
  bump(metrics_->forwarded);
  // select_group consults the health monitor and reports whether it moved away from the preferred
  // group; the forwarded counter has already risen even if resolution fails later.
  auto [group, failed_over] = forwarder_->select_group(route, from_split, *health_);
  if (failed_over) bump(metrics_->failovers);
  // Rebinding checks are skipped only for internal routes answered by their own group; after a
  // failover the answer comes from another group, so it is checked.
  const bool skip_rebinding = internal && !failed_over;

  // Forward.
  // A name the normaliser accepted has only letters, digits, '-' and '_' in
  // its labels, so the received name lowered is the normalised name as a
  // DNS name, without its text parsed again.
  forwarder::ResolveResult result = co_await forwarder_->resolve(
      request.message.questions.front().name.to_lower(), std::move(group), query.type);
  if (!result) {
    // Timeouts and other upstream errors are counted separately; the warning carries only the
    // error code, never the name.
    const auto& error = result.error();
    bump(error.kind() == core::ErrorKind::QueryTimeout ? metrics_->upstream_timeouts
                                                       : metrics_->upstream_errors);
    if (log::enabled(log::Level::Warn, kHandlerTarget)) {
      log::emit(log::Level::Warn, kHandlerTarget, "upstream resolution failed; SERVFAIL",
                {log::text("code", std::string(error.code()))});
    }
    co_return co_await respond_with_code(request, response, dns::Rcode::ServFail, false);
  }
  // An upstream NXDOMAIN or empty answer is passed on without the policy answer check.
  if (std::holds_alternative<forwarder::NxDomain>(*result)) {
    co_return co_await respond_with_code(request, response, dns::Rcode::NXDomain, false);
  }
  if (std::holds_alternative<forwarder::NoData>(*result)) {
    co_return co_await respond_with_records(request, response, {}, false);
  }
  const auto& records = std::get<forwarder::Records>(*result).records;

  // Answer check.
  PostResolveDecision verdict = policy_->post_resolve(query.name, records, skip_rebinding);
  if (const auto* warned = verdict.get<PostResolveDecision::PassWithWarning>()) {
    // Only a rebinding finding is logged here, with its address class but without the name.
    if (const auto* rebind = warned->finding.get<AnswerFinding::RebindAddress>();
        rebind != nullptr && log::enabled(log::Level::Warn, kHandlerTarget)) {
      log::emit(log::Level::Warn, kHandlerTarget,
                "rebinding warning: public name resolved to non-public address (name redacted; enable "
                "debug_queries for detail)",
                {log::text("class", std::string(policy::address_class_text(rebind->address_class)))});
    }
  } else if (const auto* blocked = verdict.get<PostResolveDecision::Blocked>()) {
    // Copied so that a rebinding block can change the response kind without touching the verdict.
    core::BlockResponse block_response = blocked->block_response;
    if (blocked->finding.is<AnswerFinding::RebindAddress>()) {
      bump(metrics_->rebind_blocked);
      // A rebinding block never hands out an address, not even 0.0.0.0.
      if (block_response == core::BlockResponse::ZeroIp) block_response = core::BlockResponse::Nxdomain;
    } else {
      // Any blocked finding other than rebinding is counted as a CNAME block.
      bump(metrics_->cname_blocked);
    }
    co_return co_await respond_blocked(request, response, query.type, block_response);
  }

  // Reply.
  co_return co_await respond_with_records(request, response, records, false);
}

}  // namespace tarndns::daemon
