#include "tarndns/daemon/status.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "tarndns/core/log.hpp"
#include "tarndns/core/log_rate.hpp"
#include "tarndns/core/metrics.hpp"
#include "tarndns/daemon/logging_setup.hpp"
#include "tarndns/daemon/runtime.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/forwarder/health.hpp"

namespace tarndns::daemon {
namespace {

using json = nlohmann::json;
using asio::local::stream_protocol;

namespace log = core::log;

constexpr int kStatusBacklog = 128;
constexpr std::string_view kLogTarget = "tarndns_daemon::status";
// How long the task waits after a failed accept before it tries again.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

std::error_code last_error() { return {errno, std::system_category()}; }

struct BoundSocket {
  int fd;
  StatusServer::FileId file;
};

// Only a socket is cleared from the path: a stale one from an earlier run,
// or another daemon's. Anything else (the audit log named twice, a data
// file, a directory) stays, and binding over it fails.
void remove_socket_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

// A listening Unix socket at `path` that is never wider than 0600: the
// umask is tightened around bind so the file is created owner-only, then
// the mode is set to exactly 0600.
std::expected<BoundSocket, std::error_code> bind_owner_only(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.size() >= sizeof(addr.sun_path))
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  const mode_t old_mask = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    ::close(fd);
    return std::unexpected(std::error_code(bind_errno, std::system_category()));
  }
  if (::listen(fd, kStatusBacklog) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  int chmod_rc;
  do {
    chmod_rc = ::chmod(native.c_str(), 0600);
  } while (chmod_rc != 0 && errno == EINTR);
  if (chmod_rc != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  // The file this bind made, so that shutdown removes only that one.
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return BoundSocket{fd, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

// A failed accept (mostly descriptors or memory running out): said at most
// once a second, with the number of failures held back.
void log_accept_failure(core::LogRateLimit& limit, const std::error_code& ec) {
  if (!log::enabled(log::Level::Warn, kLogTarget)) return;
  if (const auto suppressed = limit.admit())
    log::emit(log::Level::Warn, kLogTarget, "status socket accept failed; pausing",
              {log::text("error", ec.message()), log::display("suppressed", std::to_string(*suppressed))});
}

asio::awaitable<void> serve_client(const StatusView& view, stream_protocol::socket socket) {
  auto doc = view.snapshot();
  if (!doc) {
    // The health registry is broken; this task stops, the daemon serves on.
    std::fputs("health lock\n", stderr);
    throw std::runtime_error("health lock");
  }
  std::string text = doc->dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\n');
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  std::error_code ignored;
  socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> status_task(stream_protocol::acceptor acceptor, StatusView view,
                                  std::shared_ptr<const core::Watch<bool>> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  core::LogRateLimit accept_failed;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto next = co_await (acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable)) ||
                          shutdown->wait_for(true));
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      // The listening socket stays readable while, say, descriptors run
      // out: accepting again at once would spin. Pause, then try again.
      log_accept_failure(accept_failed, ec);
      pause.expires_after(kAcceptPause);
      auto paused = co_await (pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable)) ||
                              shutdown->wait_for(true));
      if (paused.index() == 1) break;
      continue;
    }
    try {
      co_await serve_client(view, std::move(socket));
    } catch (const std::runtime_error&) {
      break;
    }
  }
  std::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

std::string query_logging_text(bool debug_queries) {
  if (debug_queries) return "DEBUG OPT-IN ACTIVE";
  if (std::getenv(std::string(kLogFilterEnv).c_str()) != nullptr) {
    return fmt::format("disabled in config, but {} is set and overrides the filter", kLogFilterEnv);
  }
  return "disabled";
}

StatusView::StatusView(const DaemonRuntime& runtime)
    : start_(std::chrono::steady_clock::now()),
      policy_summary_(runtime.policy_summary),
      forwarder_(runtime.forwarder),
      health_(runtime.health),
      metrics_(runtime.metrics),
      debug_queries_(runtime.config.logging.debug_queries),
      plaintext_upstreams_(runtime.config.failure.allow_plaintext_upstreams) {}

std::optional<json> StatusView::snapshot() const {
  auto health = health_->snapshot();
  if (!health) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const auto uptime =
      now > start_ ? std::chrono::duration_cast<std::chrono::seconds>(now - start_).count() : 0;
  return json{
      {"health", std::move(*health)},
      {"metrics", metrics_->snapshot()},
      {"mode", "forwarding"},
      {"policy", policy_summary_},
      {"privacy",
       {{"ecs", "never sent"},
        {"plaintext_upstreams", plaintext_upstreams_},
        {"query_logging", query_logging_text(debug_queries_)},
        {"telemetry", "none"}}},
      {"product", "TarnDNS"},
      {"resolvers", forwarder_->summary()},
      {"uptime_secs", static_cast<std::uint64_t>(uptime)},
      {"version", TARNDNS_VERSION},
  };
}

std::expected<StatusServer, std::error_code> StatusServer::spawn(
    std::filesystem::path path, StatusView view, std::shared_ptr<const core::Watch<bool>> shutdown,
    asio::any_io_executor ex) {
  remove_socket_file(path);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  auto bound = bind_owner_only(path);
  if (!bound) return std::unexpected(bound.error());

  stream_protocol::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(stream_protocol(), bound->fd, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    if (acceptor.is_open()) {
      std::error_code ignored;
      acceptor.close(ignored);
    } else {
      ::close(bound->fd);
    }
    return std::unexpected(ec);
  }
  asio::co_spawn(ex, status_task(std::move(acceptor), std::move(view), std::move(shutdown)), asio::detached);
  return StatusServer(std::move(path), bound->file);
}

StatusServer::StatusServer(StatusServer&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_), owns_(other.owns_) {
  other.owns_ = false;
}

StatusServer::~StatusServer() {
  if (!owns_) return;
  // Another daemon may have replaced the socket since, or something else
  // may stand at the path now: only the file this daemon made goes.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_dev) == file_.device &&
      static_cast<std::uint64_t>(st.st_ino) == file_.inode)
    ::unlink(path_.c_str());
}

}  // namespace tarndns::daemon
