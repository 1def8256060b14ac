#pragma once
// Receive buffers handed from a receive loop to the task of one datagram and
// back, so serving a datagram allocates no buffer.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarndns::server {

class BufferPool {
 public:
  // Queries are small; a larger datagram arrives cut and fails to decode.
  static constexpr std::size_t kBufferSize = 4096;
  using Buffer = std::array<std::uint8_t, kBufferSize>;

  std::unique_ptr<Buffer> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    return std::make_unique<Buffer>();
  }

  void give_back(std::unique_ptr<Buffer> buffer) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kMaxFree) free_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kMaxFree = 1024;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

}  // namespace tarndns::server
