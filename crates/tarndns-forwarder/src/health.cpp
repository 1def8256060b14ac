// The health registry: one entry per upstream group under a reader-writer
// lock that a failed writer leaves poisoned.

#include <mutex>

#include <nlohmann/json.hpp>

#include "tarndns/core/audit.hpp"
#include "tarndns/forwarder/health.hpp"

namespace tarndns::forwarder {
namespace {

template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

HealthMonitor::HealthMonitor(std::shared_ptr<const Forwarder> forwarder, core::HealthConfig config,
                             std::shared_ptr<const core::AuditLog> audit)
    : config_(std::move(config)), forwarder_(std::move(forwarder)), audit_(std::move(audit)) {
  for (auto& [name, group] : forwarder_->groups) groups_.emplace(name, GroupHealth{});
}

std::shared_ptr<HealthMonitor> HealthMonitor::create(std::shared_ptr<const Forwarder> forwarder,
                                                     core::HealthConfig config,
                                                     std::shared_ptr<const core::AuditLog> audit) {
  return std::make_shared<HealthMonitor>(std::move(forwarder), std::move(config), std::move(audit));
}

bool HealthMonitor::is_healthy(std::string_view group) const noexcept {
  std::shared_lock lock(lock_);
  if (poisoned_.load(std::memory_order_acquire)) return false;
  auto it = groups_.find(group);
  return it != groups_.end() && it->second.healthy;
}

std::expected<nlohmann::json, HealthLockPoisoned> HealthMonitor::snapshot() const {
  std::shared_lock lock(lock_);
  if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(HealthLockPoisoned{});
  auto out = nlohmann::json::object();
  for (auto& [name, h] : groups_) {
    nlohmann::json g;
    g["consecutive_failures"] = h.consecutive_failures;
    g["ever_probed"] = h.ever_probed;
    g["healthy"] = h.healthy;
    g["last_error_code"] = or_null(h.last_error_code);
    g["last_probe_unix"] = or_null(h.last_probe_unix);
    g["latency_ms"] = or_null(h.latency_ms);
    out[name] = std::move(g);
  }
  return out;
}

void HealthMonitor::mark_poisoned() noexcept {
  std::unique_lock lock(lock_);
  poisoned_.store(true, std::memory_order_release);
}

std::expected<void, HealthLockPoisoned> HealthMonitor::record_probe(const std::string& group,
                                                                    std::optional<std::string_view> error_code,
                                                                    std::uint64_t latency_ms,
                                                                    std::uint64_t probe_unix) {
  std::unique_lock lock(lock_);
  if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(HealthLockPoisoned{});
  try {
    auto it = groups_.find(group);
    if (it == groups_.end()) {
      GroupHealth empty;
      empty.healthy = false;
      it = groups_.emplace(group, empty).first;
    }
    GroupHealth& h = it->second;
    h.ever_probed = true;
    h.last_probe_unix = probe_unix;
    if (!error_code) {
      bool was_healthy = h.healthy;
      h.healthy = true;
      h.consecutive_failures = 0;
      h.latency_ms = latency_ms;
      h.last_error_code.reset();
      if (!was_healthy) {
        nlohmann::json detail;
        detail["group"] = group;
        detail["latency_ms"] = latency_ms;
        audit_->record(core::AuditKind::UpstreamRecovered, std::move(detail));
      }
    } else {
      if (h.consecutive_failures < UINT32_MAX) ++h.consecutive_failures;
      h.latency_ms.reset();
      h.last_error_code = std::string(*error_code);
      if (h.healthy && h.consecutive_failures >= config_.failure_threshold) {
        h.healthy = false;
        nlohmann::json detail;
        detail["consecutive_failures"] = h.consecutive_failures;
        detail["error_code"] = std::string(*error_code);
        detail["group"] = group;
        audit_->record(core::AuditKind::UpstreamUnhealthy, std::move(detail));
      }
    }
  } catch (...) {
    // The entry may be half updated: nobody may trust the registry now.
    poisoned_.store(true, std::memory_order_release);
    return std::unexpected(HealthLockPoisoned{});
  }
  return {};
}

}  // namespace tarndns::forwarder
