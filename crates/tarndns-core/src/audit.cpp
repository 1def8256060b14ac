#include "tarndns/core/audit.hpp"

#include <array>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tarndns/core/log.hpp"

namespace tarndns::core {
namespace {

constexpr std::string_view kTarget = "tarndns::audit";

struct KindNames {
  std::string_view json;
  std::string_view display;
};

constexpr std::array<KindNames, kAuditKindCount> kNames = {{
    {"daemon_started", "DaemonStarted"},
    {"daemon_stopped", "DaemonStopped"},
    {"config_rejected", "ConfigRejected"},
    {"policy_loaded", "PolicyLoaded"},
    {"plaintext_upstreams_enabled", "PlaintextUpstreamsEnabled"},
    {"dnssec_disabled", "DnssecDisabled"},
    {"query_debug_enabled", "QueryDebugEnabled"},
    {"non_loopback_listener_enabled", "NonLoopbackListenerEnabled"},
    {"upstream_unhealthy", "UpstreamUnhealthy"},
    {"upstream_recovered", "UpstreamRecovered"},
    {"failover_activated", "FailoverActivated"},
}};

// Writes all of `text`, retrying on EINTR and short writes. The caller holds
// the mutex, so short-write continuations cannot interleave with our own
// lines; O_APPEND keeps each write at the end of the file.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // dropped without a message
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view audit_kind_json_name(AuditKind kind) noexcept {
  return kNames[static_cast<std::size_t>(kind)].json;
}

std::string_view audit_kind_display_name(AuditKind kind) noexcept {
  return kNames[static_cast<std::size_t>(kind)].display;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::expected<std::shared_ptr<AuditLog>, std::error_code> AuditLog::open(
    std::optional<std::filesystem::path> path, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  int fd = -1;
  if (path) {
    const auto parent = path->parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);  // mkdir(…, 0777) for each missing one
      if (ec) return std::unexpected(ec);
    }
    do {
      fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return std::shared_ptr<AuditLog>(new AuditLog(std::move(path), fd, std::move(clock)));
}

AuditLog::AuditLog(std::optional<std::filesystem::path> path, int fd, Clock clock)
    : path_(std::move(path)), fd_(fd), clock_(std::move(clock)) {}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

void AuditLog::record(AuditKind kind, nlohmann::json detail) const noexcept {
  std::uint64_t ts = 0;
  try {
    ts = unix_seconds(clock_());
  } catch (...) {
  }

  // The event comes first and does not depend on the file.
  if (log::enabled(log::Level::Info, kTarget)) {
    try {
      // Replacement characters keep a detail with broken UTF-8 displayable.
      auto text = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      log::emit(log::Level::Info, kTarget, "audit",
                {log::display("kind", std::string(audit_kind_display_name(kind))),
                 log::display("detail", std::move(text))});
    } catch (...) {
    }
  }

  append_line(ts, kind, detail);
}

void AuditLog::append_line(std::uint64_t ts, AuditKind kind, const nlohmann::json& detail) const noexcept {
  std::lock_guard lock(mutex_);
  if (poisoned_ || fd_ < 0) return;
  try {
    std::string detail_text;
    try {
      detail_text = detail.dump();
    } catch (const nlohmann::json::type_error&) {
      return;  // a detail that cannot be serialised (invalid UTF-8): this record is dropped
    }
    // The line's own keys keep this fixed order; the detail's objects are sorted.
    std::string line;
    line.reserve(detail_text.size() + 64);
    line += "{\"ts_unix\":";
    line += std::to_string(ts);
    line += ",\"kind\":\"";
    line += audit_kind_json_name(kind);
    line += "\",\"detail\":";
    line += detail_text;
    line += "}\n";
    write_all(fd_, line);
  } catch (...) {
    poisoned_ = true;
  }
}

}  // namespace tarndns::core
