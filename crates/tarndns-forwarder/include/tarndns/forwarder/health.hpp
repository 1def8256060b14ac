#pragma once
// The health registry of the upstream groups and its prober. The prober is
// the only writer; the request path asks `is_healthy`, the status view
// reads `snapshot`.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tarndns/core/config.hpp"
#include "tarndns/core/watch.hpp"
#include "tarndns/forwarder/forwarder.hpp"

namespace tarndns::core {
class AuditLog;
}

namespace tarndns::forwarder {

// The registry's lock was poisoned by a writer that failed mid-update: a
// broken invariant. The task that meets it stops with `message`.
struct HealthLockPoisoned {
  static constexpr std::string_view message = "health lock";
};

class HealthMonitor {
 public:
  // One healthy, never-probed entry per group of `forwarder`.
  HealthMonitor(std::shared_ptr<const Forwarder> forwarder, core::HealthConfig config,
                std::shared_ptr<const core::AuditLog> audit);
  ~HealthMonitor();
  static std::shared_ptr<HealthMonitor> create(std::shared_ptr<const Forwarder> forwarder,
                                               core::HealthConfig config,
                                               std::shared_ptr<const core::AuditLog> audit);

  // True only for a known group whose entry is healthy; false for every
  // group once the lock is poisoned.
  bool is_healthy(std::string_view group) const noexcept;

  // {group: {"consecutive_failures", "ever_probed", "healthy",
  //          "last_error_code", "last_probe_unix", "latency_ms"}}
  std::expected<nlohmann::json, HealthLockPoisoned> snapshot() const;

  // The background task: one pass of probes at once, then one per
  // `interval_secs` (a late pass delays the next by a full period), until
  // the shutdown channel holds true (it is not looked at during a pass).
  // Stops with "health lock" on stderr when the registry's lock is poisoned.
  static asio::awaitable<void> run_prober(std::shared_ptr<HealthMonitor> monitor,
                                          std::shared_ptr<const core::Watch<bool>> shutdown);

  // One pass: every group probed in turn. Fails only on a poisoned lock.
  asio::awaitable<std::expected<void, HealthLockPoisoned>> probe_all();

 private:
  struct Registry;  // the entries and their lock (health_registry.hpp)
  friend struct HealthMonitorInternals;

  core::HealthConfig config_;
  std::shared_ptr<const Forwarder> forwarder_;
  std::unique_ptr<Registry> registry_;
  std::atomic<std::uint64_t> probe_seq_{0};
};

}  // namespace tarndns::forwarder
