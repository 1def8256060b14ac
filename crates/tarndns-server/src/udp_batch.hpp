#pragma once
// Datagrams taken from a UDP socket in one system call, and responses sent
// in one call too (which responses join a batch is `UdpSender`'s choice).

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

namespace tarndns::server {

inline constexpr std::size_t kBatchSize = 32;
// Queries are small; a larger datagram arrives cut and fails to decode.
inline constexpr std::size_t kReceiveBufferSize = 4096;
// No UDP response is larger than the 1232-byte EDNS ceiling.
inline constexpr std::size_t kSendBufferSize = 1232;

struct ReceiveBatch {
  // Fills the batch without waiting; the count received, 0 when nothing is
  // queued, -1 with errno on failure.
  int receive(int fd);
  std::span<const std::uint8_t> datagram(std::size_t i) const {
    return {buffers[i].data(), headers[i].msg_len};
  }
  asio::ip::udp::endpoint peer(std::size_t i) const;
  // Whether the datagram was larger than its buffer.
  bool cut(std::size_t i) const { return (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }

  std::array<std::array<std::uint8_t, kReceiveBufferSize>, kBatchSize> buffers;
  std::array<sockaddr_storage, kBatchSize> addresses;
  std::array<iovec, kBatchSize> vectors;
  std::array<mmsghdr, kBatchSize> headers;
};

class SendBatch {
 public:
  explicit SendBatch(int fd) : fd_(fd) {}
  int fd() const noexcept { return fd_; }
  bool full() const noexcept { return count_ == kBatchSize; }
  // Queues a copy; false when the batch is full or the message too large.
  bool add(std::span<const std::uint8_t> wire, const asio::ip::udp::endpoint& peer);
  // Sends what is queued; a socket that stays full drops the rest, as a
  // network would.
  void flush();

 private:
  int fd_;
  std::size_t count_ = 0;
  std::array<std::array<std::uint8_t, kSendBufferSize>, kBatchSize> buffers_;
  std::array<sockaddr_storage, kBatchSize> addresses_;
  std::array<iovec, kBatchSize> vectors_;
  std::array<mmsghdr, kBatchSize> headers_;
};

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

}  // namespace tarndns::server
