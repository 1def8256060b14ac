#pragma once
// The health registry behind `HealthMonitor`: one entry per group under a
// reader-writer lock that a failed writer leaves poisoned.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "tarndns/forwarder/health.hpp"

namespace tarndns::forwarder {

struct GroupHealth {
  bool healthy = true;
  bool ever_probed = false;
  std::optional<std::uint64_t> latency_ms;  // last probe, when it succeeded
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::uint64_t> last_probe_unix;

  bool operator==(const GroupHealth&) const = default;
};

// Transparent string hashing so lookups by string_view do not allocate.
struct GroupNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct HealthMonitor::Registry {
  std::shared_ptr<const core::AuditLog> audit;
  std::uint32_t failure_threshold = 0;
  mutable std::shared_mutex lock;
  std::atomic<bool> poisoned{false};
  std::unordered_map<std::string, GroupHealth, GroupNameHash, std::equal_to<>> groups;

  // Records one probe outcome under the write lock; no `error_code` means
  // success. Writes `upstream_unhealthy` / `upstream_recovered` on a change.
  std::expected<void, HealthLockPoisoned> record_probe(const std::string& group,
                                                       std::optional<std::string_view> error_code,
                                                       std::uint64_t latency_ms, std::uint64_t probe_unix);
  // What a writer that fails mid-update leaves behind.
  void mark_poisoned() noexcept;
};

// Reaches into a monitor for tests, which poison its lock directly.
struct HealthMonitorInternals {
  static void mark_poisoned(HealthMonitor& monitor) noexcept { monitor.registry_->mark_poisoned(); }
};

}  // namespace tarndns::forwarder
