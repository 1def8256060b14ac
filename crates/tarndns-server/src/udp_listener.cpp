// Receive loops on a UDP socket; one task per datagram.
//
// Whoever reads the socket serves what it took on the thread that took it:
// nothing is handed to another thread between the socket and the handler.
// One loop per socket waits for it; when a receive takes more than one
// datagram (they come faster than one reader takes them), it calls
// helpers, up to the socket's reader count less one, each of which reads
// the socket on another thread until it finds it empty. So the socket wakes
// one waiter, not every thread, and the threads read it together only
// under load.
//
// A reader takes every queued datagram in one call (recvmmsg, up to a
// batch) and serves the batch at once: it decodes each datagram and spawns
// its task, which runs at once up to its first wait; responses ready by
// then leave together in one sendmmsg, and the upstream queries the tasks
// start leave back to back after the batch (an I/O burst), so the upstream
// is woken once for them. Responses of tasks that waited (an upstream
// query) gather until the handler that resumed them is done, so the
// answers of one wake-up leave together too. Which batch a response joins
// is decided in one place, the socket's `UdpSender` (udp_sender.hpp).
// After a full batch a reader yields to the runtime (a deferral, which
// wakes no other thread), so resumed tasks and a stop get their turn.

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

// Helper batches kept between two bursts (the rest are freed).
constexpr std::size_t kMaxHelpersKept = 8;
// A receive that takes this many datagrams shows that they come faster than
// one reader serves them: another thread is asked to read too.
constexpr int kHelpAt = 2;

// What the readers of one socket share.
struct UdpReaders {
  UdpReaders(asio::ip::udp::socket socket, asio::any_io_executor executor, std::size_t readers)
      : sender(std::make_shared<UdpSender>(std::move(socket), std::move(executor))),
        max_helpers(readers > 0 ? readers - 1 : 0) {}

  std::shared_ptr<UdpSender> sender;
  const std::size_t max_helpers;
  std::atomic<std::size_t> helpers{0};
  std::atomic<bool> stopped{false};
  FreeBatches<ReceiveBatch, kMaxHelpersKept> batches;  // the helpers'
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

void serve_batch(const std::shared_ptr<Server::State>& state, const std::shared_ptr<UdpSender>& sender,
                 const ReceiveBatch& batch, int count) {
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
      asio::co_spawn(state->executor, serve_datagram(state, sender, std::move(*admitted), peer),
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

void call_helper(const std::shared_ptr<Server::State>& state, const std::shared_ptr<UdpReaders>& readers);

// Reads on this thread until the socket is empty (or fails, which the
// waiting loop reports), then ends.
asio::awaitable<void> help(std::shared_ptr<Server::State> state, std::shared_ptr<UdpReaders> readers) {
  struct Leaving {
    UdpReaders& readers;
    std::unique_ptr<ReceiveBatch> batch;
    ~Leaving() {
      if (batch) readers.batches.give_back(std::move(batch));
      readers.helpers.fetch_sub(1, std::memory_order_relaxed);
    }
  } leaving{*readers, readers->batches.take()};
  const int fd = readers->sender->socket().native_handle();
  while (!readers->stopped.load(std::memory_order_relaxed)) {
    const int count = leaving.batch->receive(fd);
    if (count <= 0) break;
    const bool full = static_cast<std::size_t>(count) == kBatchSize;
    if (count >= kHelpAt) call_helper(state, readers);
    serve_batch(state, readers->sender, *leaving.batch, count);
    if (full) co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// More is queued than one reader takes at once: another thread joins in,
// unless every helper is at work already.
void call_helper(const std::shared_ptr<Server::State>& state, const std::shared_ptr<UdpReaders>& readers) {
  std::size_t busy = readers->helpers.load(std::memory_order_relaxed);
  do {
    if (busy >= readers->max_helpers) return;
  } while (!readers->helpers.compare_exchange_weak(busy, busy + 1, std::memory_order_relaxed));
  try {
    // Posted, so that it starts on a thread that is free, not on this one.
    asio::post(state->executor, [state, readers] {
      asio::co_spawn(state->executor, help(state, readers),
                     asio::bind_executor(InlineExecutor{}, [](std::exception_ptr) {}));
    });
  } catch (...) {
    readers->helpers.fetch_sub(1, std::memory_order_relaxed);  // no memory for it: this one reads alone
  }
}

// The socket's one waiting loop.
asio::awaitable<std::optional<std::string>> receive_datagrams(std::shared_ptr<Server::State> state,
                                                              std::shared_ptr<UdpReaders> readers,
                                                              std::string local) {
  auto& socket = readers->sender->socket();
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
    if (count >= kHelpAt) call_helper(state, readers);
    serve_batch(state, readers->sender, *batch, count);
    // A full batch means more may be queued: let the runtime run what is
    // ready (and a stop reach this loop) before taking the next one.
    if (full) co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// Ends with an error text when the socket fails, without one when stopped.
asio::awaitable<std::optional<std::string>> receive_loop(std::shared_ptr<Server::State> state,
                                                         std::shared_ptr<UdpReaders> readers,
                                                         std::string local) {
  try {
    co_return co_await receive_datagrams(state, readers, local);
  } catch (const std::system_error& error) {
    // Cancellation that arrives between two waits is thrown, not returned.
    if (error.code() == asio::error::operation_aborted) co_return std::nullopt;
    throw;
  }
}

}  // namespace

void start_udp_listener(const std::shared_ptr<Server::State>& state, asio::ip::udp::socket socket) {
  std::error_code ec;
  const auto local_endpoint = socket.local_endpoint(ec);
  const std::string local =
      ec ? std::string("udp socket") : endpoint_text(local_endpoint.address(), local_endpoint.port());
  auto readers = std::make_shared<UdpReaders>(std::move(socket), state->executor,
                                              state->udp_readers.load(std::memory_order_relaxed));
  auto strand = asio::make_strand(state->executor);
  auto signal = std::make_shared<asio::cancellation_signal>();

  state->listener_started();
  const std::uint64_t key = state->add_stopper([strand, signal, readers] {
    readers->stopped.store(true, std::memory_order_relaxed);
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(strand, receive_loop(state, readers, local),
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

}  // namespace tarndns::server
