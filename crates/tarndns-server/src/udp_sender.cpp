#include "udp_sender.hpp"

#include <new>

#include <asio/defer.hpp>

namespace tarndns::server {

namespace {

// The serving batch open on this thread, if any.
SendBatch*& serving_batch() noexcept {
  thread_local SendBatch* batch = nullptr;
  return batch;
}

// The batch a thread's servings fill, kept for the next one.
SendBatch& thread_batch(int fd) {
  thread_local std::unique_ptr<SendBatch> batch;
  if (!batch || batch->fd() != fd) batch = std::make_unique<SendBatch>(fd);
  return *batch;
}

}  // namespace

UdpSender::UdpSender(asio::ip::udp::socket socket, asio::any_io_executor executor)
    : socket_(std::move(socket)), executor_(std::move(executor)) {}

UdpSender::Serving::Serving(UdpSender& sender) {
  SendBatch*& current = serving_batch();
  if (current == nullptr) current = opened_ = &thread_batch(sender.socket_.native_handle());
}

UdpSender::Serving::~Serving() {
  if (opened_ == nullptr) return;
  serving_batch() = nullptr;
  opened_->flush();
}

bool UdpSender::send(std::span<const std::uint8_t> wire, const asio::ip::udp::endpoint& peer) {
  SendBatch* serving = serving_batch();
  if (serving != nullptr && serving->fd() == socket_.native_handle() && serving->add(wire, peer)) return true;
  if (serving == nullptr) {
    try {
      if (queue_late(wire, peer)) return true;
    } catch (const std::bad_alloc&) {
      // No room for a batch: this one goes on its own.
    }
  }
  // A UDP send does not wait for the peer, and the kernel call is safe
  // next to the loop's pending receive.
  std::error_code ec;
  socket_.send_to(asio::buffer(wire.data(), wire.size()), peer, 0, ec);
  return !ec;
}

bool UdpSender::queue_late(std::span<const std::uint8_t> wire, const asio::ip::udp::endpoint& peer) {
  std::unique_ptr<SendBatch> full;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (late_ && late_->full()) full = std::move(late_);
    if (!late_) {
      late_ = spare_.take(socket_.native_handle());
      schedule = true;
    }
    if (!late_->add(wire, peer)) return false;
  }
  if (full) {
    full->flush();
    spare_.give_back(std::move(full));
  }
  // Deferred, the flush waits for the handler that resumed this task, so
  // the other tasks it resumes join the batch.
  if (schedule) asio::defer(executor_, [self = shared_from_this()] { self->flush_late(); });
  return true;
}

void UdpSender::flush_late() {
  std::unique_ptr<SendBatch> batch;
  {
    std::lock_guard lock(mutex_);
    batch = std::move(late_);
  }
  if (!batch) return;
  batch->flush();
  spare_.give_back(std::move(batch));
}

}  // namespace tarndns::server
