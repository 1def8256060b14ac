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

#include <atomic>
#include <mutex>
#include <span>
#include <vector>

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

namespace tarndns::server {

namespace {

// Batches being served at once per socket before the loop serves its next
// batch itself, which slows it to the pace of the workers.
constexpr std::size_t kMaxBatchesInFlight = 8;

// Batches kept for reuse, up to `Keep`, so that serving does not allocate
// them (they are tens of kilobytes).
template <class Batch, std::size_t Keep>
class FreeBatches {
 public:
  template <class... Args>
  std::unique_ptr<Batch> take(Args&&... args) {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto batch = std::move(free_.back());
        free_.pop_back();
        return batch;
      }
    }
    return std::make_unique<Batch>(std::forward<Args>(args)...);
  }
  void give_back(std::unique_ptr<Batch> batch) {
    std::lock_guard lock(mutex_);
    if (free_.size() < Keep) free_.push_back(std::move(batch));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Batch>> free_;
};

struct UdpShared : std::enable_shared_from_this<UdpShared> {
  UdpShared(asio::ip::udp::socket s, asio::any_io_executor ex) : socket(std::move(s)), executor(std::move(ex)) {}

  std::unique_ptr<ReceiveBatch> take_batch() { return receives.take(); }
  void give_back(std::unique_ptr<ReceiveBatch> batch) { receives.give_back(std::move(batch)); }

  // Queues a late response for the flush that runs once the current
  // handler of this thread is done; false when it cannot be queued.
  bool queue_late(std::span<const std::uint8_t> wire, const asio::ip::udp::endpoint& peer) {
    std::unique_ptr<SendBatch> full;
    bool schedule = false;
    {
      std::lock_guard lock(send_mutex);
      if (late && late->full()) full = std::move(late);
      if (!late) {
        late = sends.take(socket.native_handle());
        schedule = true;
      }
      if (!late->add(wire, peer)) return false;
    }
    if (full) {
      full->flush();
      sends.give_back(std::move(full));
    }
    // Deferred, the flush waits for the handler that resumed this task, so
    // the other tasks it resumes join the batch.
    if (schedule) asio::defer(executor, [self = shared_from_this()] { self->flush_late(); });
    return true;
  }

  void flush_late() {
    std::unique_ptr<SendBatch> batch;
    {
      std::lock_guard lock(send_mutex);
      batch = std::move(late);
    }
    if (!batch) return;
    batch->flush();
    sends.give_back(std::move(batch));
  }

  asio::ip::udp::socket socket;
  asio::any_io_executor executor;
  std::atomic<std::size_t> in_flight{0};

 private:
  FreeBatches<ReceiveBatch, kMaxBatchesInFlight> receives;
  FreeBatches<SendBatch, 2> sends;
  std::mutex send_mutex;
  std::unique_ptr<SendBatch> late;  // late responses waiting for their flush
};

class UdpChannel final : public ResponseHandle::Channel {
 public:
  UdpChannel(UdpShared& shared, const asio::ip::udp::endpoint& peer) : shared_(shared), peer_(peer) {}
  asio::awaitable<bool> write(std::span<const std::uint8_t> wire) override {
    SendBatch* batch = current_send_batch();
    if (batch != nullptr && batch->fd() == shared_.socket.native_handle() && batch->add(wire, peer_))
      co_return true;
    if (batch == nullptr) {
      try {
        if (shared_.queue_late(wire, peer_)) co_return true;
      } catch (const std::bad_alloc&) {
        // No room for a batch: this one goes on its own.
      }
    }
    // A UDP send does not wait for the peer, and the kernel call is safe
    // next to the loop's pending receive.
    std::error_code ec;
    shared_.socket.send_to(asio::buffer(wire.data(), wire.size()), peer_, 0, ec);
    co_return !ec;
  }

 private:
  UdpShared& shared_;
  asio::ip::udp::endpoint peer_;
};

asio::awaitable<void> serve_datagram(std::shared_ptr<Server::State> state, std::shared_ptr<UdpShared> shared,
                                     Admitted admitted, asio::ip::udp::endpoint peer) {
  UdpChannel channel(*shared, peer);
  co_await serve_admitted(*state, admitted, channel);
}

SendBatch& thread_send_batch(int fd) {
  thread_local std::unique_ptr<SendBatch> batch;
  if (!batch || batch->fd() != fd) batch = std::make_unique<SendBatch>(fd);
  return *batch;
}

void serve_batch(const std::shared_ptr<Server::State>& state, const std::shared_ptr<UdpShared>& shared,
                 std::unique_ptr<ReceiveBatch> batch, int count) {
  // Responses ready before a task first waits join this thread's batch
  // (or the batch of the serving this one runs inside of, if any).
  SendBatch*& current = current_send_batch();
  const bool outermost = current == nullptr;
  if (outermost) current = &thread_send_batch(shared->socket.native_handle());
  {
    // The upstream queries of this batch's tasks leave back to back at its
    // end, so that the upstream wakes once for the lot.
    core::IoBurst::Scope upstream_sends;
    for (int i = 0; i < count; ++i) {
      try {
        const auto peer = batch->peer(static_cast<std::size_t>(i));
        const auto at = static_cast<std::size_t>(i);
        auto admitted = admit(*state, batch->datagram(at), Transport::Udp, peer.address(), peer.port(), batch->cut(at));
        if (!admitted) continue;
        asio::co_spawn(state->executor, serve_datagram(state, shared, std::move(*admitted), peer),
                       asio::bind_executor(InlineExecutor{}, [](std::exception_ptr) {}));
      } catch (...) {
        // Out of memory for this datagram: it goes unanswered, the rest are served.
      }
    }
  }
  if (outermost) {
    SendBatch* sends = current;
    current = nullptr;
    sends->flush();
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
  if (!shared->socket.is_open()) co_return "udp receive on " + local + " failed: socket not open";
  const int fd = shared->socket.native_handle();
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
      co_await shared->socket.async_wait(asio::ip::udp::socket::wait_read,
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
  const std::string local = ec ? std::string("udp socket")
                               : endpoint_text(local_endpoint.address(), local_endpoint.port());
  auto shared = std::make_shared<UdpShared>(std::move(socket), state->executor);
  auto strand = asio::make_strand(state->executor);
  auto signal = std::make_shared<asio::cancellation_signal>();

  state->listener_started();
  const std::uint64_t key = state->add_stopper([strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(strand, receive_loop(state, shared, local),
                 asio::bind_cancellation_slot(
                     signal->slot(),
                     [state, key, signal, local](std::exception_ptr exception, std::optional<std::string> error) {
                       state->remove_stopper(key);
                       if (exception) {
                         state->listener_ended("udp listener on " + local + " ended abnormally", true);
                         return;
                       }
                       state->listener_ended(std::move(error), false);
                     }));
}

}  // namespace tarndns::server
