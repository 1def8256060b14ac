// Receive loops on a UDP socket; one task per datagram.
//
// Every worker reads the socket itself and serves what it took on its own
// thread: nothing is handed to another thread between the socket and the
// handler. Where the socket shares its port (SO_REUSEPORT), each further
// worker reads a sibling bound to the same address and the kernel spreads
// the clients over them; otherwise each reads a duplicate of the socket's
// descriptor, and whichever wakes first takes what is queued.
//
// A reader takes every queued datagram in one call (recvmmsg, up to a
// batch) and serves the batch at once: it decodes each datagram and spawns
// its task, which runs at once up to its first wait; responses ready by
// then leave together in one sendmmsg, and the upstream queries the tasks
// start leave back to back after the batch (an I/O burst), so the upstream
// is woken once for them. Responses of tasks that waited (an upstream
// query) gather until the handler that resumed them is done, so the
// answers of one wake-up leave together too. Which batch a response joins
// is decided in one place, the reader's `UdpSender` (udp_sender.hpp).
// After a full batch a reader yields to its worker (a deferral), so resumed
// tasks and a stop get their turn.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <span>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "inline_executor.hpp"
#include "tarndns/core/io_burst.hpp"
#include "listeners.hpp"
#include "response_log.hpp"
#include "serve.hpp"
#include "udp_batch.hpp"
#include "udp_sender.hpp"

namespace tarndns::server {

namespace {

// One reader: its socket (with the way out of its responses) and the
// worker it runs on.
struct UdpReader {
  UdpReader(asio::ip::udp::socket socket, asio::any_io_executor worker)
      : sender(std::make_shared<UdpSender>(std::move(socket), worker)), executor(std::move(worker)) {}

  std::shared_ptr<UdpSender> sender;
  asio::any_io_executor executor;
};

// Every response of a datagram goes to the socket's sender.
class UdpResponseWriter final : public ResponseWriter {
 public:
  UdpResponseWriter(UdpSender& sender, const asio::ip::udp::endpoint& peer) : sender_(sender), peer_(peer) {}
  asio::awaitable<bool> write(std::span<const std::uint8_t> wire) override {
    co_return sender_.send(wire, peer_);
  }

 private:
  UdpSender& sender_;
  asio::ip::udp::endpoint peer_;
};

asio::awaitable<void> serve_datagram(std::shared_ptr<Server::State> state, std::shared_ptr<UdpSender> sender,
                                     Admitted admitted, asio::ip::udp::endpoint peer) {
  UdpResponseWriter writer(*sender, peer);
  co_await serve_admitted(*state, admitted, writer);
}

void serve_batch(const std::shared_ptr<Server::State>& state, const UdpReader& reader,
                 const ReceiveBatch& batch, int count) {
  const auto& sender = reader.sender;
  // Responses ready before a task first waits leave together when this
  // scope closes, just after the upstream queries of this batch's tasks,
  // which leave back to back so that the upstream wakes once for the lot.
  UdpSender::Serving responses(*sender);
  core::IoBurst::Scope upstream_sends;
  for (int i = 0; i < count; ++i) {
    try {
      const auto at = static_cast<std::size_t>(i);
      const auto peer = batch.peer(at);
      auto admitted = admit(*state, batch.datagram(at), Via::Udp, peer.address(), peer.port(), batch.cut(at));
      if (!admitted) continue;
      // The task starts here, on this thread, and runs up to its first wait.
      asio::co_spawn(reader.executor, serve_datagram(state, sender, std::move(*admitted), peer),
                     asio::bind_executor(InlineExecutor{}, [](std::exception_ptr) {}));
    } catch (...) {
      // Out of memory for this datagram: it goes unanswered, the rest are served.
    }
  }
}

// Errors that concern one datagram or one peer, not the socket.
bool transient(int error) {
  return error == ECONNREFUSED || error == ECONNRESET || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == ENOBUFS || error == ENOMEM || error == EMSGSIZE;
}

// One reader's loop.
asio::awaitable<std::optional<std::string>> receive_datagrams(std::shared_ptr<Server::State> state,
                                                              std::shared_ptr<UdpReader> reader,
                                                              std::string local) {
  auto& socket = reader->sender->socket();
  if (!socket.is_open()) co_return "udp receive on " + local + " failed: socket not open";
  const int fd = socket.native_handle();
  // This loop's own batch: served before the next receive, so one is enough.
  auto batch = std::make_unique<ReceiveBatch>();
  while (true) {
    const int count = batch->receive(fd);
    if (count < 0) {
      const int error = errno;
      if (transient(error)) continue;
      co_return "udp receive on " + local + " failed: " + std::system_category().message(error);
    }
    if (count == 0) {
      std::error_code ec;
      co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return std::nullopt;
      if (ec) co_return "udp receive on " + local + " failed: " + ec.message();
      continue;
    }
    const bool full = static_cast<std::size_t>(count) == kBatchSize;
    serve_batch(state, *reader, *batch, count);
    // A full batch means more may be queued: let the worker run what is
    // ready (and a stop reach this loop) before taking the next one.
    if (full) co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Ends with an error text when the socket fails, without one when stopped.
asio::awaitable<std::optional<std::string>> receive_loop(std::shared_ptr<Server::State> state,
                                                         std::shared_ptr<UdpReader> reader,
                                                         std::string local) {
  try {
    co_return co_await receive_datagrams(state, reader, local);
  } catch (const std::system_error& error) {
    // Cancellation that arrives between two waits is thrown, not returned.
    if (error.code() == asio::error::operation_aborted) co_return std::nullopt;
    throw;
  }
}

bool shares_port(int fd) noexcept {
  int on = 0;
  socklen_t length = sizeof(on);
  return ::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, &length) == 0 && on != 0;
}

// A socket bound to `local` beside `original` in its SO_REUSEPORT group,
// with the same address family and IPv6-only setting; -1 when the kernel
// refuses one.
int sibling_of(int original, const asio::ip::udp::endpoint& local) noexcept {
  const int family = local.address().is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0;
  if (ok && family == AF_INET6) {
    int v6only = 0;
    socklen_t length = sizeof(v6only);
    ok = ::getsockopt(original, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length) == 0 &&
         ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) == 0;
  }
  ok =
      ok && ::bind(fd, static_cast<const sockaddr*>(local.data()), static_cast<socklen_t>(local.size())) == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket and the worker that reads it.
struct ReaderSocket {
  asio::ip::udp::socket socket;
  asio::any_io_executor worker;
};

// The socket of each worker's reader: the registered one on the first, and
// for every other worker a sibling (a port shared by SO_REUSEPORT) or a
// duplicate of its descriptor. A worker the kernel gives no socket reads
// none; the others serve on. Each socket is homed on the worker that reads
// it, so its waits complete there.
std::vector<ReaderSocket> reader_sockets(asio::ip::udp::socket socket,
                                         const std::vector<asio::any_io_executor>& workers,
                                         const asio::any_io_executor& fallback) {
  std::vector<ReaderSocket> out;
  std::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (workers.empty() || !socket.is_open() || ec) {
    out.push_back({std::move(socket), workers.empty() ? fallback : workers.front()});
    return out;
  }
  const int original = socket.native_handle();
  const bool shared = shares_port(original);
  std::vector<int> fds{original};
  for (std::size_t i = 1; i < workers.size(); ++i)
    fds.push_back(shared ? sibling_of(original, local) : ::fcntl(original, F_DUPFD_CLOEXEC, 0));
  socket.release(ec);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0) continue;
    asio::ip::udp::socket homed(workers[i]);
    homed.assign(local.protocol(), fds[i], ec);
    if (ec) {
      ::close(fds[i]);
      continue;
    }
    out.push_back({std::move(homed), workers[i]});
  }
  return out;
}

void start_reader(const std::shared_ptr<Server::State>& state, asio::ip::udp::socket socket,
                  asio::any_io_executor worker, const std::string& local) {
  auto reader = std::make_shared<UdpReader>(std::move(socket), worker);
  auto strand = asio::make_strand(worker);
  auto signal = std::make_shared<asio::cancellation_signal>();

  state->listener_started();
  const std::uint64_t key = state->add_stopper([strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(strand, receive_loop(state, reader, local),
                 asio::bind_cancellation_slot(
                     signal->slot(), [state, key, signal, local](std::exception_ptr exception,
                                                                 std::optional<std::string> error) {
                       state->remove_stopper(key);
                       if (exception) {
                         state->listener_ended("udp listener on " + local + " ended abnormally", true);
                         return;
                       }
                       state->listener_ended(std::move(error), false);
                     }));
}

}  // namespace

void start_udp_listener(const std::shared_ptr<Server::State>& state, asio::ip::udp::socket socket) {
  std::error_code ec;
  const auto local_endpoint = socket.local_endpoint(ec);
  const std::string local =
      ec ? std::string("udp socket") : endpoint_text(local_endpoint.address(), local_endpoint.port());
  for (auto& r : reader_sockets(std::move(socket), state->workers, state->executor))
    start_reader(state, std::move(r.socket), std::move(r.worker), local);
}

}  // namespace tarndns::server
