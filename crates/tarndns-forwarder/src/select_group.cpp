// Group choice with failover: the fallback group stands in for an unhealthy
// default group, never for a split route.

#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/forwarder/health.hpp"

namespace tarndns::forwarder {

std::pair<std::string, bool> Forwarder::select_group(const std::optional<std::string>& route, bool from_split,
                                                     const HealthMonitor& health) const {
  std::string candidate = route ? *route : default_group;
  if (from_split) return {std::move(candidate), false};
  if (health.is_healthy(candidate)) return {std::move(candidate), false};
  if (!fallback_group) return {std::move(candidate), false};
  if (!health.is_healthy(*fallback_group)) return {std::move(candidate), false};
  return {*fallback_group, true};
}

}  // namespace tarndns::forwarder
