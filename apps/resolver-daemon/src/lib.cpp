// The daemon state build-up: every long-lived object is created here once,
// on the main thread, before anything is served.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "tarndns/blocking/rule_set.hpp"
#include "tarndns/core/audit.hpp"
#include "tarndns/core/file_read.hpp"
#include "tarndns/core/log.hpp"
#include "tarndns/core/metrics.hpp"
#include "tarndns/daemon/runtime.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/forwarder/health.hpp"
#include "tarndns/policy/engine.hpp"
#include "tarndns/policy/localzone.hpp"
#include "tarndns/policy/rebinding.hpp"
#include "tarndns/policy/split.hpp"
#include "utf8.hpp"

namespace tarndns::daemon {
namespace {

using core::ErrorKind;
using core::TarnDnsError;
using json = nlohmann::json;

// Wraps one message as a ConfigInvalid error, the kind used by every failure this file raises
// itself.
std::unexpected<TarnDnsError> invalid(std::string detail) {
  return std::unexpected(TarnDnsError(ErrorKind::ConfigInvalid, std::vector<std::string>{std::move(detail)}));
}

// Formats an errno value as its strerror text followed by "(os error N)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Built up across all block files: the rule set, plus one JSON stats object per file for the
// startup summary.
struct BlockSetBuild {
  blocking::RuleSet set;
  json files = json::array();
};

// Files are loaded in configuration order into one shared set; the first file that fails stops the
// whole build, and the rules of earlier files stay in out.
std::expected<void, TarnDnsError> load_block_files(const core::Config& config, BlockSetBuild& out) {
  for (const auto& path : config.policy.block_files) {
    const std::string label = utf8_lossy(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return invalid(fmt::format("block list {}: {}", label, os_error_text(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file that claims more than limits.max_list_bytes is refused before any read.
    if (size > config.limits.max_list_bytes) {
      return invalid(fmt::format("block list {} is {} bytes, over limits.max_list_bytes", label, size));
    }
    // The size above is only what the file claims: a device or a FIFO claims
    // nothing and a file may grow, so the read itself stops past the limit.
    auto text = core::read_file_bounded(path, config.limits.max_list_bytes);
    // A read that runs past the limit gets its own message naming the limit; other read errors use
    // the reader's text.
    if (!text && text.error().kind == core::FileReadError::Kind::TooLarge) {
      return invalid(fmt::format("block list {} is more than {} bytes, over limits.max_list_bytes", label,
                                 config.limits.max_list_bytes));
    }
    if (!text) return invalid(fmt::format("block list {}: {}", label, text.error().text(config.limits.max_list_bytes)));
    // Invalid UTF-8 refuses the whole file, not just the bad lines.
    if (!is_valid_utf8(*text)) return invalid(fmt::format("block list {}: stream did not contain valid UTF-8", label));
    // load_str's counts of added, duplicate and skipped rules become this file's entry in the
    // summary.
    const blocking::LoadStats stats =
        out.set.load_str(*text, label, config.limits.max_list_bytes, config.limits.max_rules);
    out.files.push_back({{"added", stats.added},
                         {"duplicates", stats.duplicates},
                         {"file", label},
                         {"skipped_invalid", stats.skipped_invalid},
                         {"skipped_over_limit", stats.skipped_over_limit}});
  }
  return {};
}

// "*.name" is a wildcard rule on name; anything else a suffix rule.
std::expected<void, TarnDnsError> insert_domains(blocking::RuleSet& set, const std::vector<std::string>& entries,
                                                 std::string_view source, std::string_view what) {
  for (const auto& entry : entries) {
    // Example: '*.ads.example' inserts a Wildcard rule on 'ads.example', while 'ads.example'
    // inserts a Suffix rule; a bare '*.' passes an empty name.
    const bool wildcard = entry.size() >= 2 && entry.starts_with("*.");
    const auto outcome = wildcard ? set.insert_kind(blocking::MatchKind::Wildcard, std::string_view(entry).substr(2), source)
                                  : set.insert_kind(blocking::MatchKind::Suffix, entry, source);
    // The first entry that insert_kind rejects fails the build; earlier entries stay inserted.
    if (outcome == blocking::InsertOutcome::Invalid) return invalid(fmt::format("invalid {} domain '{}'", what, entry));
  }
  return {};
}

// Writes the audit record of the loaded policy, keyed by the config digest, plus one record for
// each opt-in setting that is enabled.
void write_startup_records(const core::Config& config, const core::AuditLog& audit, const json& summary) {
  audit.record(core::AuditKind::PolicyLoaded, {{"config_digest", config.digest()}, {"summary", summary}});
  if (config.failure.allow_plaintext_upstreams) {
    audit.record(core::AuditKind::PlaintextUpstreamsEnabled, {{"note", "explicit configuration opt-in"}});
  }
  // Any mode other than Disabled logs the experimental warning instead of writing an audit record.
  if (config.dnssec.mode == core::DnssecMode::Disabled) {
    audit.record(core::AuditKind::DnssecDisabled,
                 {{"note",
                   "local validation off (default); enforcement delegated to validating upstreams — see "
                   "docs/security/dnssec.md"}});
  } else if (core::log::enabled(core::log::Level::Warn, "tarndns_daemon")) {
    core::log::emit(core::log::Level::Warn, "tarndns_daemon",
                    "dnssec.mode = validate_when_present is EXPERIMENTAL: signed answers are validated against "
                    "the root trust anchor, unsigned delegations proven insecure pass, and bogus answers get "
                    "SERVFAIL (see docs/security/dnssec.md)");
  }
  if (config.logging.debug_queries) {
    audit.record(core::AuditKind::QueryDebugEnabled, {{"warning", std::string(kQueryDebugWarning)}});
  }
  if (config.listeners.allow_non_loopback) {
    audit.record(core::AuditKind::NonLoopbackListenerEnabled, json::object());
  }
}

}  // namespace

// Builds every part in a fixed order and returns at the first failure; nothing after the failing
// step is built.
std::expected<DaemonRuntime, TarnDnsError> build_runtime_with(core::Config config, bool check_only,
                                                              asio::any_io_executor ex) {
  std::optional<std::filesystem::path> audit_path;
  // A check-only run passes no path to AuditLog::open, whatever the configuration says.
  if (!check_only && config.daemon.audit_log) audit_path = std::filesystem::path(*config.daemon.audit_log);
  auto audit = core::AuditLog::open(audit_path);
  // The audit error is an error code whose value is shown as an OS error.
  if (!audit) return invalid(fmt::format("cannot open audit log: {}", os_error_text(audit.error().value())));

  BlockSetBuild block;
  if (auto ok = load_block_files(config, block); !ok) return std::unexpected(ok.error());
  if (auto ok = insert_domains(block.set, config.policy.block_domains, "config:block_domains", "block"); !ok) {
    return std::unexpected(ok.error());
  }
  // Allow domains go into a rule set separate from the block domains, and the engine receives
  // both.
  blocking::RuleSet allow;
  if (auto ok = insert_domains(allow, config.policy.allow_domains, "config:allow_domains", "allow"); !ok) {
    return std::unexpected(ok.error());
  }

  auto zones = policy::LocalZones::from_config(config.local_zone);
  if (!zones) return std::unexpected(zones.error());
  auto split = policy::SplitTable::from_config(config.routing.split);
  if (!split) return std::unexpected(split.error());
  auto rebinding = policy::RebindingPolicy::make(config.policy.rebinding, config.policy.rebinding_allow_suffixes);
  // The rebinding error itself is dropped and replaced by this fixed message.
  if (!rebinding) return invalid("invalid rebinding_allow_suffixes");

  // The summary is built before the engine takes the rule sets, zones and split table, because the
  // counts read here would be lost after the moves below.
  json summary = {
      {"allow_rules", allow.len()},
      {"block_response", core::display_name(config.policy.block_response)},
      {"block_rules", block.set.len()},
      {"cname_cloaking", config.policy.cname_cloaking},
      {"files", std::move(block.files)},
      {"local_records", zones->record_count()},
      {"local_zones", zones->zone_count()},
      {"rebinding_mode", core::display_name(config.policy.rebinding)},
      {"split_rules", split->len()},
  };

  // From here on split, rebinding, block.set, allow and zones are moved from and must not be read
  // again.
  auto engine = std::make_shared<const policy::PolicyEngine>(policy::PolicyEngine::Parts{
      std::move(*split), std::move(*rebinding), std::move(block.set), std::move(allow), std::move(*zones),
      config.policy.cname_cloaking, config.policy.block_response});

  auto fwd = forwarder::Forwarder::from_config(config, ex);
  if (!fwd) return std::unexpected(fwd.error());
  // The forwarder is shared so that the health monitor and each handler use the same instance.
  auto shared_fwd = std::make_shared<const forwarder::Forwarder>(std::move(*fwd));
  auto health = forwarder::HealthMonitor::create(shared_fwd, config.health, *audit);
  auto metrics = std::make_shared<core::Metrics>();

  // Startup records are written only after every part has been built, so a failed build returns
  // before any of them is written.
  write_startup_records(config, **audit, summary);

  return DaemonRuntime{std::move(config), std::move(summary), std::move(engine), std::move(shared_fwd),
                       std::move(health), std::move(metrics), std::move(*audit)};
}

// Warns about the audit log's parent directory without creating anything; a path with no directory
// part or no file name gives no warnings.
std::vector<std::string> audit_path_warnings(const core::Config& config) {
  if (!config.daemon.audit_log) return {};
  const std::filesystem::path path(*config.daemon.audit_log);
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return {};
  const std::string shown = utf8_lossy(parent.string());
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) {
    return {fmt::format("audit log directory {} does not exist yet; the daemon will try to create it at startup "
                        "(needs write permission on the parent)",
                        shown)};
  }
  if (!S_ISDIR(st.st_mode)) return {fmt::format("audit log parent {} exists but is not a directory", shown)};
  // Only the permission bits are read: the warning appears when no write bit is set for owner,
  // group or others.
  if ((st.st_mode & 0222) == 0) {
    return {fmt::format("audit log directory {} is not writable by this user; the daemon will fail to start unless "
                        "it runs as a user that can write there",
                        shown)};
  }
  return {};
}

}  // namespace tarndns::daemon
