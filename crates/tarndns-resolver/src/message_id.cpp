#include "message_id.hpp"

#include <random>

#include <openssl/rand.h>

namespace tarndns::resolver {

std::uint16_t MessageIdSource::next() {
  std::lock_guard lock(mutex_);
  if (pos_ == ids_.size()) refill();
  return ids_[pos_++];
}

void MessageIdSource::refill() {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(ids_.data()), static_cast<int>(sizeof(ids_))) != 1) {
    // The OpenSSL pool failed; the kernel's generator behind random_device
    // is just as unpredictable.
    std::random_device rd;
    for (auto& id : ids_) id = static_cast<std::uint16_t>(rd());
  }
  pos_ = 0;
}

}  // namespace tarndns::resolver
