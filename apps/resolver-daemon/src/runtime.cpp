// The daemon state build-up: every long-lived object is created here once,
// on the main thread, before anything is served.

#include "tarndns/daemon/runtime.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "block_lists.hpp"
#include "os_error.hpp"
#include "startup_records.hpp"
#include "tarndns/core/audit.hpp"
#include "tarndns/core/metrics.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/forwarder/health.hpp"
#include "tarndns/policy/engine.hpp"

namespace tarndns::daemon {

// The parts are built in a fixed order: audit log, policy, forwarder, health monitor, metrics. The
// first failure returns its error and nothing after it is built. With check_only the path stays
// empty, so no configured audit file is handed to AuditLog::open. Start-up records are written
// only after every part exists.
std::expected<DaemonRuntime, core::TarnDnsError> build_runtime_with(core::Config config, bool check_only,
                                                                    asio::any_io_executor ex) {
  std::optional<std::filesystem::path> audit_path;
  if (!check_only && config.daemon.audit_log) audit_path = std::filesystem::path(*config.daemon.audit_log);
  auto audit = core::AuditLog::open(audit_path);
  if (!audit) {
    return std::unexpected(
        core::TarnDnsError(core::ErrorKind::ConfigInvalid,
                           std::vector<std::string>{fmt::format("cannot open audit log: {}",
                                                                os_error_text(audit.error().value()))}));
  }

  // The limit is copied into the reader lambda rather than referenced through `config`, which is
  // moved into the returned runtime.
  const std::uint64_t max_list_bytes = config.limits.max_list_bytes;
  auto policy = policy::PolicyEngine::from_config(
      config, [max_list_bytes](const std::string& path) { return read_block_list(path, max_list_bytes); });
  if (!policy) return std::unexpected(std::move(policy.error()));

  auto fwd = forwarder::Forwarder::from_config(config, ex);
  if (!fwd) return std::unexpected(fwd.error());
  // The forwarder is shared as const between the runtime and the health monitor built from it.
  auto shared_fwd = std::make_shared<const forwarder::Forwarder>(std::move(*fwd));
  auto health = forwarder::HealthMonitor::create(shared_fwd, config.health, *audit);
  auto metrics = std::make_shared<core::Metrics>();

  write_startup_records(config, **audit, policy->summary);

  return DaemonRuntime{std::move(config),     std::move(policy->summary), std::move(policy->engine),
                       std::move(shared_fwd), std::move(health),          std::move(metrics),
                       std::move(*audit)};
}

}  // namespace tarndns::daemon
