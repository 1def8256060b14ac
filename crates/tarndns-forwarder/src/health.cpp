// The health registry: one entry per upstream group under a reader-writer
// lock that a failed writer leaves poisoned.

#include <mutex>

#include <nlohmann/json.hpp>

#include "health_registry.hpp"
#include "tarndns/core/audit.hpp"

namespace tarndns::forwarder {
namespace {

template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Every group starts healthy and never probed, with the GroupHealth defaults. The threshold is
// copied into the registry so `record_probe` works without the configuration.
HealthMonitor::HealthMonitor(std::shared_ptr<const Forwarder> forwarder, core::HealthConfig config,
                             std::shared_ptr<const core::AuditLog> audit)
    : config_(std::move(config)), forwarder_(std::move(forwarder)), registry_(std::make_unique<Registry>()) {
  registry_->audit = std::move(audit);
  registry_->failure_threshold = config_.failure_threshold;
  // Only the forwarder's groups at construction time get an entry here; any other name reads
  // unhealthy until a probe records it.
  for (auto& [name, group] : forwarder_->groups) registry_->groups.emplace(name, GroupHealth{});
}

HealthMonitor::~HealthMonitor() = default;

std::shared_ptr<HealthMonitor> HealthMonitor::create(std::shared_ptr<const Forwarder> forwarder,
                                                     core::HealthConfig config,
                                                     std::shared_ptr<const core::AuditLog> audit) {
  return std::make_shared<HealthMonitor>(std::move(forwarder), std::move(config), std::move(audit));
}

bool HealthMonitor::is_healthy(std::string_view group) const noexcept {
  const Registry& r = *registry_;
  // A shared lock lets many request-path readers run together. The poisoned flag is checked first,
  // so every group reads unhealthy once it is set.
  std::shared_lock lock(r.lock);
  if (r.poisoned.load(std::memory_order_acquire)) return false;
  auto it = r.groups.find(group);
  return it != r.groups.end() && it->second.healthy;
}

std::expected<nlohmann::json, HealthLockPoisoned> HealthMonitor::snapshot() const {
  const Registry& r = *registry_;
  std::shared_lock lock(r.lock);
  // Once the registry is poisoned, the snapshot returns an error instead of entries that may be
  // half written.
  if (r.poisoned.load(std::memory_order_acquire)) return std::unexpected(HealthLockPoisoned{});
  auto out = nlohmann::json::object();
  for (auto& [name, h] : r.groups) {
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

void HealthMonitor::Registry::mark_poisoned() noexcept {
  // Taking the write lock waits out current readers and writers, so no reader sees entries after
  // the flag is set without also seeing the flag.
  std::unique_lock hold(lock);
  poisoned.store(true, std::memory_order_release);
}

std::expected<void, HealthLockPoisoned> HealthMonitor::Registry::record_probe(
    const std::string& group, std::optional<std::string_view> error_code, std::uint64_t latency_ms,
    std::uint64_t probe_unix) {
  std::unique_lock hold(lock);
  if (poisoned.load(std::memory_order_acquire)) return std::unexpected(HealthLockPoisoned{});
  try {
    auto it = groups.find(group);
    // A group missing from the registry gets an entry that starts unhealthy, so its first
    // successful probe is logged as a recovery.
    if (it == groups.end()) {
      GroupHealth empty;
      empty.healthy = false;
      it = groups.emplace(group, empty).first;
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
      // A recovery is logged only on the change from unhealthy to healthy; repeated successes log
      // nothing.
      if (!was_healthy) {
        nlohmann::json detail;
        detail["group"] = group;
        detail["latency_ms"] = latency_ms;
        audit->record(core::AuditKind::UpstreamRecovered, std::move(detail));
      }
    } else {
      // The count saturates at UINT32_MAX instead of wrapping back to zero.
      if (h.consecutive_failures < UINT32_MAX) ++h.consecutive_failures;
      h.latency_ms.reset();
      h.last_error_code = std::string(*error_code);
      // With a threshold of 3, failures one and two keep the group healthy, and the third marks it
      // unhealthy and logs once. Later failures log nothing, because `healthy` is already false. A
      // threshold of 0 flips the group on its first failure.
      if (h.healthy && h.consecutive_failures >= failure_threshold) {
        h.healthy = false;
        nlohmann::json detail;
        detail["consecutive_failures"] = h.consecutive_failures;
        detail["error_code"] = std::string(*error_code);
        detail["group"] = group;
        audit->record(core::AuditKind::UpstreamUnhealthy, std::move(detail));
      }
    }
  } catch (...) {
    // The entry may be half updated: nobody may trust the registry now.
    poisoned.store(true, std::memory_order_release);
    // The flag is set while the write lock is still held, so the next reader or writer to get the
    // lock sees it.
    return std::unexpected(HealthLockPoisoned{});
  }
  return {};
}

}  // namespace tarndns::forwarder
