// Start-up, the wait and shutdown of `tarndnsd run`, in their fixed order.

#include "tarndns/daemon/descriptors.hpp"
#include "tarndns/daemon/run_loop.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarndns/core/audit.hpp"
#include "tarndns/core/fatal.hpp"
#include "tarndns/core/log.hpp"
#include "tarndns/core/watch.hpp"
#include "tarndns/daemon/handler.hpp"
#include "tarndns/daemon/runtime.hpp"
#include "tarndns/daemon/status.hpp"
#include "tarndns/forwarder/health.hpp"
#include "tarndns/server/server.hpp"

namespace tarndns::daemon {
namespace {

namespace log = core::log;
constexpr std::string_view kTarget = "tarndnsd";
constexpr int kTcpBacklog = 128;

void log_event(log::Level level, std::string_view message, std::initializer_list<log::Field> fields = {}) {
  if (log::enabled(level, kTarget)) log::emit(level, kTarget, message, fields);
}

void log_error_kind(std::string_view message, const core::TarnDnsError& error) {
  log_event(
      log::Level::Error, message,
      {log::text("code", std::string(error.code())), log::display("error", std::string(error.display()))});
}

std::string os_error_text(const std::error_code& ec) {
  return ec.category() == std::system_category() ? fmt::format("{} (os error {})", ec.message(), ec.value())
                                                 : ec.message();
}

asio::ip::address to_asio(const core::IpAddr& ip, std::uint32_t scope_id) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_octets());
  return asio::ip::address_v6(ip.bytes, scope_id);
}

core::SocketAddr from_asio(const asio::ip::address& addr, std::uint16_t port) {
  core::SocketAddr out;
  out.port = port;
  if (addr.is_v4()) {
    out.ip = core::IpAddr::v4(addr.to_v4().to_bytes());
  } else {
    const auto v6 = addr.to_v6();
    out.ip = core::IpAddr::v6(v6.to_bytes());
    out.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  return out;
}

// A socket of `type` for `ip`'s family: non-blocking and close-on-exec from
// its creation.
std::expected<int, std::error_code> open_socket(const core::IpAddr& ip, int type) {
  const int fd = ::socket(ip.is_v4() ? AF_INET : AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

std::unexpected<core::TarnDnsError> bind_error(std::string_view proto, const core::SocketAddr& addr,
                                               const std::error_code& ec) {
  return std::unexpected(
      core::TarnDnsError(core::ErrorKind::ConfigInvalid,
                         std::vector<std::string>{fmt::format("cannot bind {} {}: {}", proto,
                                                              addr.to_string(), os_error_text(ec))}));
}

// Binds `fd` to `ep`; the error, if any.
std::error_code bind_fd(int fd, const asio::ip::udp::endpoint& ep) {
  if (::bind(fd, static_cast<const sockaddr*>(ep.data()), static_cast<socklen_t>(ep.size())) == 0) return {};
  return std::error_code(errno, std::system_category());
}

// The listener shares its port (SO_REUSEPORT) with the sibling sockets that
// let every worker read it. The option would also let a second listener,
// or another process of this user, bind the same address, so the address
// must first prove free to a socket without it: what is taken (an address
// named twice, another daemon on it) fails here as a plain bind would.
std::expected<asio::ip::udp::socket, std::error_code> bind_udp(asio::io_context& ctx,
                                                               const core::SocketAddr& addr) {
  const asio::ip::udp::endpoint ep(to_asio(addr.ip, addr.scope_id), addr.port);
  if (addr.port != 0) {
    auto probe = open_socket(addr.ip, SOCK_DGRAM);
    if (!probe) return std::unexpected(probe.error());
    const std::error_code taken = bind_fd(*probe, ep);
    ::close(*probe);
    if (taken) return std::unexpected(taken);
  }
  auto fd = open_socket(addr.ip, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  asio::ip::udp::socket socket(ctx);
  std::error_code ec;
  socket.assign(ep.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(ec);
  }
  const int on = 1;
  if (::setsockopt(*fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (auto failed = bind_fd(*fd, ep)) return std::unexpected(failed);
  return socket;
}

std::expected<asio::ip::tcp::acceptor, std::error_code> bind_tcp(asio::io_context& ctx,
                                                                 const core::SocketAddr& addr) {
  auto fd = open_socket(addr.ip, SOCK_STREAM);
  if (!fd) return std::unexpected(fd.error());
  const asio::ip::tcp::endpoint ep(to_asio(addr.ip, addr.scope_id), addr.port);
  asio::ip::tcp::acceptor acceptor(ctx);
  std::error_code ec;
  acceptor.assign(ep.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(kTcpBacklog, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// SIGINT, SIGTERM and SIGHUP, installed once the listeners are bound (a
// signal that comes before the wait begins is kept for it) and kept for the
// rest of the process: a second signal during shutdown never interrupts
// it. SIGHUP stops the daemon as SIGTERM does (there is no reload), unless
// the daemon was started with it ignored (nohup), which it then stays.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(asio::io_context& ctx) : set_(ctx) {
    std::error_code ec;
    set_.add(SIGTERM, ec);
    if (ec) core::fatal(fmt::format("cannot install SIGTERM handler: {}", os_error_text(ec)));
    set_.add(SIGINT, ec);
    sigint_failed_ = static_cast<bool>(ec);
    if (!ignored_at_start(SIGHUP)) {
      // Should this fail, SIGHUP keeps its default action.
      set_.add(SIGHUP, ec);
      sighup_ = !ec;
    }
  }
  ~ShutdownSignals() {
    std::error_code ignored;
    set_.clear(ignored);
    // Removing the set restored the default actions; from here until exit
    // the process only shuts down, so further signals are ignored.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    if (sighup_) std::signal(SIGHUP, SIG_IGN);
  }

  // Completes at the next SIGINT, SIGTERM or SIGHUP (at once when the
  // SIGINT handler could not be installed).
  asio::awaitable<void> wait() {
    if (sigint_failed_) co_return;
    co_await set_.async_wait(asio::use_awaitable);
  }

 private:
  static bool ignored_at_start(int signo) {
    struct sigaction current {};
    return ::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }

  asio::signal_set set_;
  bool sigint_failed_ = false;
  bool sighup_ = false;
};

enum class Outcome { ServerFinished, ServerError, Signal };

}  // namespace

std::string address_list_text(const std::vector<core::SocketAddr>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses[i].to_string();
  }
  out += "]";
  return out;
}

std::expected<BoundListeners, core::TarnDnsError> bind_listeners(server::Server& server,
                                                                 const core::ListenersConfig& listeners,
                                                                 AsyncRuntime& runtime) {
  BoundListeners bound;
  for (const auto& addr : listeners.udp) {
    auto socket = bind_udp(runtime.context(), addr);
    if (!socket) return bind_error("UDP", addr, socket.error());
    std::error_code ec;
    const auto local = socket->local_endpoint(ec);
    if (ec) core::fatal(fmt::format("cannot read back a bound UDP address: {}", ec.message()));
    bound.udp.push_back(from_asio(local.address(), local.port()));
    server.register_udp(std::move(*socket));
  }
  const auto idle = std::chrono::seconds(listeners.tcp_timeout_secs);
  for (const auto& addr : listeners.tcp) {
    auto acceptor = bind_tcp(runtime.context(), addr);
    if (!acceptor) return bind_error("TCP", addr, acceptor.error());
    std::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec) core::fatal(fmt::format("cannot read back a bound TCP address: {}", ec.message()));
    bound.tcp.push_back(from_asio(local.address(), local.port()));
    server.register_tcp(std::move(*acceptor), std::chrono::duration_cast<std::chrono::milliseconds>(idle));
  }
  return bound;
}

int run_daemon(core::Config config, AsyncRuntime& runtime) {
  auto ex = runtime.context().get_executor();

  // Every descriptor the kernel allows, before anything holds one.
  const std::uint64_t descriptors = raise_descriptor_limit();

  // Building.
  auto built = build_runtime_with(std::move(config), false, ex);
  if (!built) {
    log_error_kind("startup failed", built.error());
    return 2;
  }
  auto state = std::make_unique<DaemonRuntime>(std::move(*built));
  state->audit->record(core::AuditKind::DaemonStarted,
                       {{"config_digest", state->config.digest()}, {"version", TARNDNS_VERSION}});

  // Binding.
  auto server = std::make_unique<server::Server>(ex, TarnHandler::from_runtime(*state));
  server->limit_tcp_clients(tcp_client_bound(descriptors));
  // Every worker reads each UDP socket, so a datagram is served where it
  // arrived; TCP connections are spread over the workers.
  server->set_workers(runtime.worker_executors());
  auto bound = bind_listeners(*server, state->config.listeners, runtime);
  if (!bound) {
    server->stop();
    server.reset();
    log_error_kind("listener bind failed", bound.error());
    return 2;
  }
  // Caught from before the line that tells the world the daemon serves: a
  // SIGTERM sent on seeing it waits for the wait below instead of ending
  // the process unclean.
  ShutdownSignals signals(runtime.context());
  log_event(log::Level::Info, "TarnDNS listening",
            {log::display("udp", address_list_text(bound->udp)),
             log::display("tcp", address_list_text(bound->tcp))});

  // Serving: the shutdown channel, the prober, the status socket.
  auto shutdown = std::make_shared<core::Watch<bool>>(false);
  auto prober_abort = std::make_shared<asio::cancellation_signal>();
  runtime.keep_alive(prober_abort);  // the aborted task may still touch it until the runtime ends
  auto prober_strand = asio::make_strand(ex);
  asio::co_spawn(prober_strand, forwarder::HealthMonitor::run_prober(state->health, shutdown),
                 asio::bind_cancellation_slot(prober_abort->slot(), asio::detached));

  std::optional<StatusServer> status;
  if (state->config.daemon.status_socket) {
    auto spawned = StatusServer::spawn(*state->config.daemon.status_socket, StatusView(*state), shutdown, ex);
    if (spawned) {
      status.emplace(std::move(*spawned));
      log_event(log::Level::Info, "status socket ready", {log::display("path", status->path().string())});
    } else {
      log_event(log::Level::Error, "status socket failed; continuing without",
                {log::display("error", os_error_text(spawned.error()))});
    }
  }

  // The wait: whichever comes first, the server finishing or a signal.
  auto waited = asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<std::variant<server::ServerResult, std::monostate>> {
        using namespace asio::experimental::awaitable_operators;
        co_return co_await (server->finished() || signals.wait());
      },
      asio::use_future);
  Outcome outcome = Outcome::Signal;
  server::ServerError server_error;
  try {
    auto result = waited.get();
    if (result.index() == 0) {
      const auto& finished = std::get<0>(result);
      if (finished) {
        outcome = Outcome::ServerFinished;
      } else {
        outcome = Outcome::ServerError;
        server_error = finished.error();
      }
    }
  } catch (const std::exception& e) {
    outcome = Outcome::ServerError;
    server_error.message = e.what();
  }
  switch (outcome) {
    case Outcome::ServerFinished: log_event(log::Level::Info, "server finished"); break;
    case Outcome::ServerError:
      log_event(log::Level::Error, "server error", {log::display("error", server_error.message)});
      break;
    case Outcome::Signal: log_event(log::Level::Info, "shutdown signal received"); break;
  }

  // Shutdown, in order.
  shutdown->send(true);
  asio::dispatch(prober_strand, [prober_abort] { prober_abort->emit(asio::cancellation_type::terminal); });
  state->audit->record(core::AuditKind::DaemonStopped, nlohmann::json::object());
  status.reset();
  bound.value().udp.clear();
  bound.value().tcp.clear();
  server->stop();
  server.reset();
  state.reset();
  return outcome == Outcome::ServerError ? 1 : 0;
}

}  // namespace tarndns::daemon
