/*
 * Turns the live atomic counters into a JSON object with one numeric field per counter, for
 * reporting.
 */
#include "tarndns/core/metrics.hpp"

#include <nlohmann/json.hpp>

namespace tarndns::core {

nlohmann::json Metrics::snapshot() const {
  // Each counter is loaded separately with relaxed order, so the snapshot is not one instant: a
  // query counted between two loads can appear in one field and not another.
  auto read = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
  nlohmann::json out = nlohmann::json::object();
  out["queries_total"] = read(queries_total);
  out["queries_udp"] = read(queries_udp);
  out["queries_tcp"] = read(queries_tcp);
  out["blocked"] = read(blocked);
  out["allow_overrides"] = read(allow_overrides);
  out["cname_blocked"] = read(cname_blocked);
  out["rebind_blocked"] = read(rebind_blocked);
  out["local_zone_answers"] = read(local_zone_answers);
  out["forwarded"] = read(forwarded);
  out["nxdomain"] = read(nxdomain);
  out["servfail"] = read(servfail);
  out["refused"] = read(refused);
  out["notimp"] = read(notimp);
  out["upstream_errors"] = read(upstream_errors);
  out["upstream_timeouts"] = read(upstream_timeouts);
  out["failovers"] = read(failovers);
  out["malformed"] = read(malformed);
  return out;
}

}  // namespace tarndns::core
