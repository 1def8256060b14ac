#pragma once
// The one way a UDP response leaves its socket. Whoever answers hands the
// bytes to `UdpSender::send`, which decides how they go:
// - while this thread serves a batch of datagrams received on the socket
//   (a `Serving` scope is open), they join the serving batch, which leaves
//   in one sendmmsg when the scope closes: the responses ready before their
//   tasks first wait go together;
// - otherwise (a task resumed after a wait) they join the late batch, which
//   leaves once the handler that resumed the task is done, so the responses
//   of one wake-up go together too;
// - when neither batch can take them, at once on their own.
//
// The sender owns the socket: a late batch still queued keeps it open until
// it has left.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "udp_batch.hpp"

namespace tarndns::server {

class UdpSender : public std::enable_shared_from_this<UdpSender> {
 public:
  UdpSender(asio::ip::udp::socket socket, asio::any_io_executor executor);
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // The socket, also for the receive loop.
  asio::ip::udp::socket& socket() noexcept { return socket_; }

  // Sends (or queues) one response; false when it could not be sent.
  bool send(std::span<const std::uint8_t> wire, const asio::ip::udp::endpoint& peer);

  // Opened around the serving of one received batch on this thread. Nested
  // inside another serving, it adds nothing: the outermost one flushes.
  class Serving {
   public:
    explicit Serving(UdpSender& sender);
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

   private:
    SendBatch* opened_ = nullptr;
  };

 private:
  // Queues a late response for the flush that runs once the current handler
  // of this thread is done; false when it cannot be queued.
  bool queue_late(std::span<const std::uint8_t> wire, const asio::ip::udp::endpoint& peer);
  void flush_late();

  asio::ip::udp::socket socket_;
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::unique_ptr<SendBatch> late_;  // late responses waiting for their flush
  FreeBatches<SendBatch, 2> spare_;
};

}  // namespace tarndns::server
