// The start-up audit records and the DNSSEC mode's warning.

#include "startup_records.hpp"

#include "tarndns/core/audit.hpp"
#include "tarndns/core/log.hpp"

namespace tarndns::daemon {
namespace {

// The fixed text of the `query_debug_enabled` audit record.
constexpr std::string_view kQueryDebugWarning =
    "query names will appear in debug logs; the DNS server's per-request log line, which also "
    "carries the client IP address and port, is unmuted while debug_queries is enabled";

}  // namespace

void write_startup_records(const core::Config& config, const core::AuditLog& audit,
                           const nlohmann::json& policy_summary) {
  using json = nlohmann::json;
  // policy_loaded is always written first; the later records depend on the configuration.
  audit.record(core::AuditKind::PolicyLoaded,
               {{"config_digest", config.digest()}, {"summary", policy_summary}});
  if (config.failure.allow_plaintext_upstreams) {
    audit.record(core::AuditKind::PlaintextUpstreamsEnabled, {{"note", "explicit configuration opt-in"}});
  }
  // DNSSEC produces either the dnssec_disabled audit record or, in the other mode, a WARN log
  // line, never both. The warning is emitted only when WARN is enabled for the "tarndns_daemon"
  // target and is not written to the audit log.
  if (config.dnssec.mode == core::DnssecMode::Disabled) {
    audit.record(core::AuditKind::DnssecDisabled,
                 {{"note",
                   "local validation off (default); enforcement delegated to validating upstreams — see "
                   "docs/security/dnssec.md"}});
  } else if (core::log::enabled(core::log::Level::Warn, "tarndns_daemon")) {
    core::log::emit(
        core::log::Level::Warn, "tarndns_daemon",
        "dnssec.mode = validate_when_present is EXPERIMENTAL: signed answers are validated against "
        "the root trust anchor, unsigned delegations proven insecure pass, and bogus answers get "
        "SERVFAIL (see docs/security/dnssec.md)");
  }
  if (config.logging.debug_queries) {
    // The warning text is copied into a std::string for the JSON value.
    audit.record(core::AuditKind::QueryDebugEnabled, {{"warning", std::string(kQueryDebugWarning)}});
  }
  if (config.listeners.allow_non_loopback) {
    // This record carries an empty object as its payload.
    audit.record(core::AuditKind::NonLoopbackListenerEnabled, json::object());
  }
}

}  // namespace tarndns::daemon
