#pragma once
// The daemon's shared state, built once at start-up from a validated
// configuration and never replaced: the policy engine, the forwarder, the
// health monitor, the counters and the audit log, plus the policy summary.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "tarndns/core/config.hpp"
#include "tarndns/core/error.hpp"

namespace tarndns::core {
class AuditLog;
struct Metrics;
}  // namespace tarndns::core
namespace tarndns::policy {
class PolicyEngine;
}
namespace tarndns::forwarder {
class Forwarder;
class HealthMonitor;
}  // namespace tarndns::forwarder

namespace tarndns::daemon {

struct DaemonRuntime {
  core::Config config;
  // Kept for the `check` output and the status document.
  nlohmann::json policy_summary;
  std::shared_ptr<const policy::PolicyEngine> policy;
  std::shared_ptr<const forwarder::Forwarder> forwarder;
  std::shared_ptr<forwarder::HealthMonitor> health;
  std::shared_ptr<core::Metrics> metrics;
  std::shared_ptr<core::AuditLog> audit;
};

// Builds the state: opens the audit log (not with `check_only`), reads the
// block lists, compiles the policy, builds the resolvers on `ex`, then
// writes the start-up audit records. Every failure is `ConfigInvalid`.
std::expected<DaemonRuntime, core::TarnDnsError> build_runtime_with(core::Config config, bool check_only,
                                                                    asio::any_io_executor ex);

// Warnings about the audit log's directory for `check` (none or one).
std::vector<std::string> audit_path_warnings(const core::Config& config);

}  // namespace tarndns::daemon
