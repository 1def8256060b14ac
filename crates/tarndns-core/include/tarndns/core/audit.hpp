#pragma once
// The append-only audit log of security-relevant events. Every record is
// logged as an INFO event (target "tarndns::audit") and, when the log has a
// file, appended to it as one JSON line {"ts_unix","kind","detail"}.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace tarndns::core {

enum class AuditKind : std::uint8_t {
  DaemonStarted = 0,
  DaemonStopped,
  ConfigRejected,
  PolicyLoaded,
  PlaintextUpstreamsEnabled,
  DnssecDisabled,
  QueryDebugEnabled,
  NonLoopbackListenerEnabled,
  UpstreamUnhealthy,
  UpstreamRecovered,
  FailoverActivated,
};

inline constexpr std::size_t kAuditKindCount = 11;

// "daemon_started" …: the name written in the file.
std::string_view audit_kind_json_name(AuditKind kind) noexcept;
// "DaemonStarted" …: the name shown in the log event.
std::string_view audit_kind_display_name(AuditKind kind) noexcept;

// Whole seconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) noexcept;

class AuditLog {
 public:
  // Reads the wall clock; tests substitute their own.
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Without a path the log has no file and only logs events. With one, its
  // missing parent directories are created (0777 before the umask) and the
  // file is opened for appending, created 0666 before the umask, close-on-exec.
  static std::expected<std::shared_ptr<AuditLog>, std::error_code> open(
      std::optional<std::filesystem::path> path, Clock clock = {});

  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  // Logs the event, then appends the line (one write under the mutex).
  // Never fails: a line that cannot be built or written is dropped.
  void record(AuditKind kind, nlohmann::json detail) const noexcept;

  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

 private:
  AuditLog(std::optional<std::filesystem::path> path, int fd, Clock clock);
  void append_line(std::uint64_t ts, AuditKind kind, const nlohmann::json& detail) const noexcept;

  std::optional<std::filesystem::path> path_;
  int fd_;  // -1 without a file
  Clock clock_;
  mutable std::mutex mutex_;
  // Set when building or writing a line fails unexpectedly while the mutex
  // is held; from then on no line is written (events still are).
  mutable bool poisoned_ = false;
};

}  // namespace tarndns::core
