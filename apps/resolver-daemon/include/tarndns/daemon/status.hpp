#pragma once
// The status socket: every client of a Unix-domain stream socket receives
// one JSON document about the running daemon and a line feed, then the
// connection is closed. Nothing is read from clients.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "tarndns/core/watch.hpp"

namespace tarndns::core {
struct Metrics;
}
namespace tarndns::forwarder {
class Forwarder;
class HealthMonitor;
}  // namespace tarndns::forwarder

namespace tarndns::daemon {

struct DaemonRuntime;

// What the document is built from; only the summary and the two flags are
// fixed when the view is made, everything else is read for each client.
class StatusView {
 public:
  explicit StatusView(const DaemonRuntime& runtime);

  // The document, or nothing when the health registry's lock is poisoned.
  std::optional<nlohmann::json> snapshot() const;

 private:
  std::chrono::steady_clock::time_point start_;
  nlohmann::json policy_summary_;
  std::shared_ptr<const forwarder::Forwarder> forwarder_;
  std::shared_ptr<forwarder::HealthMonitor> health_;
  std::shared_ptr<core::Metrics> metrics_;
  bool debug_queries_;
  bool plaintext_upstreams_;
};

// The "query_logging" sentence of the privacy object.
std::string query_logging_text(bool debug_queries);

class StatusServer {
 public:
  // Which file a path names: its device and inode.
  struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };

  // Removes a socket file at the path (anything else there stays, and the
  // bind fails), creates its parent directories, binds the socket with mode
  // 0600 from the start and starts the status task on `ex`. The task ends
  // when `shutdown` holds true. A failed accept pauses the task briefly and
  // is logged at most once a second.
  static std::expected<StatusServer, std::error_code> spawn(std::filesystem::path path, StatusView view,
                                                            std::shared_ptr<const core::Watch<bool>> shutdown,
                                                            asio::any_io_executor ex);

  StatusServer(StatusServer&& other) noexcept;
  StatusServer& operator=(StatusServer&&) = delete;
  StatusServer(const StatusServer&) = delete;
  // Removes the socket file, when the path still names the socket that
  // `spawn` made.
  ~StatusServer();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  StatusServer(std::filesystem::path path, FileId file) : path_(std::move(path)), file_(file) {}
  std::filesystem::path path_;
  FileId file_;
  bool owns_ = true;
};

}  // namespace tarndns::daemon
