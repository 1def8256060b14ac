#pragma once
// The audit records the daemon writes once its state is built.

#include <nlohmann/json.hpp>

#include "tarndns/core/config.hpp"

namespace tarndns::core {
class AuditLog;
}

namespace tarndns::daemon {

// `policy_loaded` with the digest and `policy_summary`, then, as the
// configuration asks, `plaintext_upstreams_enabled`, `dnssec_disabled` (or
// the WARN event of experimental validation), `query_debug_enabled` and
// `non_loopback_listener_enabled`, in that order.
void write_startup_records(const core::Config& config, const core::AuditLog& audit,
                           const nlohmann::json& policy_summary);

}  // namespace tarndns::daemon
