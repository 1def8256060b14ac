#pragma once
// A reader-writer lock for read-mostly data on many threads: readers count
// themselves in one of several cache-line-sized slots (picked by thread), so
// concurrent readers do not fight over one lock word; a writer raises its
// flag and waits until every slot is empty. Readers back off while a writer
// is waiting, so writers are never starved.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace tarndns::resolver {

class SpreadLock {
 public:
  // Returns the slot to hand back to unlock_shared.
  std::size_t lock_shared() noexcept {
    std::size_t slot = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
    for (;;) {
      slots_[slot].readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return slot;
      slots_[slot].readers.fetch_sub(1, std::memory_order_release);
      while (writer_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }
  void unlock_shared(std::size_t slot) noexcept {
    slots_[slot].readers.fetch_sub(1, std::memory_order_release);
  }

  void lock() {
    write_mutex_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (auto& s : slots_)
      while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  void unlock() noexcept {
    writer_.store(false, std::memory_order_release);
    write_mutex_.unlock();
  }

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };
  std::array<Slot, kSlots> slots_{};
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex write_mutex_;
};

// Scoped shared hold of a SpreadLock.
class SharedHold {
 public:
  explicit SharedHold(SpreadLock& l) noexcept : lock_(l), slot_(l.lock_shared()) {}
  ~SharedHold() { lock_.unlock_shared(slot_); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  SpreadLock& lock_;
  std::size_t slot_;
};

}  // namespace tarndns::resolver
