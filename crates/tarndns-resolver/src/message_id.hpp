#pragma once
// Unpredictable message ids from the system's CSPRNG, drawn in batches so
// that a query costs no system call.

#include <array>
#include <cstdint>
#include <mutex>

namespace tarndns::resolver {

class MessageIdSource {
 public:
  std::uint16_t next();

 private:
  void refill();

  std::mutex mutex_;
  std::array<std::uint16_t, 256> ids_{};
  std::size_t pos_ = ids_.size();
};

}  // namespace tarndns::resolver
