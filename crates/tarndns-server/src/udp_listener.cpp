// One receive loop per UDP socket; one task per datagram.
//
// The loop runs on its own strand. It takes every queued datagram in one
// call (recvmmsg) and posts the batch to the runtime, so another worker can
// serve it while the loop goes back to the socket. Serving a batch decodes
// each datagram and spawns its task, which runs at once up to its first
// wait; responses ready by then leave together in one sendmmsg, and the
// upstream queries the tasks start leave back to back after the batch
// (an I/O burst), so the upstream is woken once for them. Responses
// of tasks that waited (an upstream query) gather until the handler that
// resumed them is done, so the answers of one wake-up leave together too.
// Which batch a response joins is decided in one place, the socket's
// `UdpSender` (udp_sender.hpp).

#include <atomic>
#include <span>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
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

// Batches being served at once per socket before the loop serves its next
// batch itself, which slows it to the pace of the workers.
constexpr std::size_t kMaxBatchesInFlight = 8;

struct UdpShared {
  UdpShared(asio::ip::udp::socket socket, asio::any_io_executor executor)
      : sender(std::make_shared<UdpSender>(std::move(socket), executor)) {}

  asio::ip::udp::socket& socket() noexcept { return sender->socket(); }
  std::unique_ptr<ReceiveBatch> take_batch() { return receives.take(); }
  void give_back(std::unique_ptr<ReceiveBatch> batch) { receives.give_back(std::move(batch)); }

  std::shared_ptr<UdpSender> sender;
  std::atomic<std::size_t> in_flight{0};

 private:
  FreeBatches<ReceiveBatch, kMaxBatchesInFlight> receives;
};

// Every response of a datagram goes to the socket's sender.
class UdpChannel final : public ResponseHandle::Channel {
 public:
  UdpChannel(UdpSender& sender, const asio::ip::udp::endpoint& peer) : sender_(sender), peer_(peer) {}
  asio::awaitable<bool> write(std::span<const std::uint8_t> wire) override {
    co_return sender_.send(wire, peer_);
  }

 private:
  UdpSender& sender_;
  asio::ip::udp::endpoint peer_;
};

asio::awaitable<void> serve_datagram(std::shared_ptr<Server::State> state, std::shared_ptr<UdpShared> shared,
                                     Admitted admitted, asio::ip::udp::endpoint peer) {
  UdpChannel channel(*shared->sender, peer);
  co_await serve_admitted(*state, admitted, channel);
}

void serve_batch(const std::shared_ptr<Server::State>& state, const std::shared_ptr<UdpShared>& shared,
                 std::unique_ptr<ReceiveBatch> batch, int count) {
  {
    // Responses ready before a task first waits leave together when this
    // scope closes, just after the upstream queries of this batch's tasks,
    // which leave back to back so that the upstream wakes once for the lot.
    UdpSender::Serving responses(*shared->sender);
    core::IoBurst::Scope upstream_sends;
    for (int i = 0; i < count; ++i) {
      try {
        const auto peer = batch->peer(static_cast<std::size_t>(i));
        const auto at = static_cast<std::size_t>(i);
        auto admitted =
            admit(*state, batch->datagram(at), Via::Udp, peer.address(), peer.port(), batch->cut(at));
        if (!admitted) continue;
        asio::co_spawn(state->executor, serve_datagram(state, shared, std::move(*admitted), peer),
                       asio::bind_executor(InlineExecutor{}, [](std::exception_ptr) {}));
      } catch (...) {
        // Out of memory for this datagram: it goes unanswered, the rest are served.
      }
    }
  }
  shared->give_back(std::move(batch));
}

// Errors that concern one datagram or one peer, not the socket.
bool transient(int error) {
  return error == ECONNREFUSED || error == ECONNRESET || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == ENOBUFS || error == ENOMEM || error == EMSGSIZE;
}

asio::awaitable<std::optional<std::string>> receive_datagrams(std::shared_ptr<Server::State> state,
                                                              std::shared_ptr<UdpShared> shared,
                                                              std::string local) {
  if (!shared->socket().is_open()) co_return "udp receive on " + local + " failed: socket not open";
  const int fd = shared->socket().native_handle();
  while (true) {
    auto batch = shared->take_batch();
    const int count = batch->receive(fd);
    if (count < 0) {
      const int error = errno;
      shared->give_back(std::move(batch));
      if (transient(error)) continue;
      co_return "udp receive on " + local + " failed: " + std::system_category().message(error);
    }
    if (count == 0) {
      shared->give_back(std::move(batch));
      std::error_code ec;
      co_await shared->socket().async_wait(asio::ip::udp::socket::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return std::nullopt;
      if (ec) co_return "udp receive on " + local + " failed: " + ec.message();
      continue;
    }
    if (shared->in_flight.load(std::memory_order_relaxed) >= kMaxBatchesInFlight) {
      serve_batch(state, shared, std::move(batch), count);
      // Let the cancellation of a stop reach the loop even under full load.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    shared->in_flight.fetch_add(1, std::memory_order_relaxed);
    asio::post(state->executor, [state, shared, batch = std::move(batch), count]() mutable {
      serve_batch(state, shared, std::move(batch), count);
      shared->in_flight.fetch_sub(1, std::memory_order_relaxed);
    });
  }
}

// Ends with an error text when the socket fails, without one when stopped.
asio::awaitable<std::optional<std::string>> receive_loop(std::shared_ptr<Server::State> state,
                                                         std::shared_ptr<UdpShared> shared,
                                                         std::string local) {
  try {
    co_return co_await receive_datagrams(state, shared, local);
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
  auto shared = std::make_shared<UdpShared>(std::move(socket), state->executor);
  auto strand = asio::make_strand(state->executor);
  auto signal = std::make_shared<asio::cancellation_signal>();

  state->listener_started();
  const std::uint64_t key = state->add_stopper([strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(strand, receive_loop(state, shared, local),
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
