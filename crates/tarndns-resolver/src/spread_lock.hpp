#pragma once
// A reader-writer lock for read-mostly data on many threads: readers count
// themselves in one of several cache-line-sized slots (handed to threads in
// turn at their first use of any such lock), so concurrent readers do not
// fight over one lock word; a writer raises its flag and waits until every
// slot in use is empty, looking only at as many slots as threads have taken
// (a daemon with two workers reads three lines, not sixteen). Readers back
// off while a writer is waiting, so writers are never starved.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tarndns::resolver {

class SpreadLock {
 public:
  // Returns the slot to hand back to unlock_shared.
  std::size_t lock_shared() noexcept {
    const std::size_t slot = this_thread_slot();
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
    // A thread that takes its slot after this load counts itself after the
    // flag went up (both in the one seq_cst order), so it sees the flag
    // and backs off: the slots not looked at stay empty.
    const std::size_t in_use = std::min(kSlots, threads_seen().load(std::memory_order_seq_cst));
    for (std::size_t i = 0; i < in_use; ++i)
      while (slots_[i].readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  void unlock() noexcept {
    writer_.store(false, std::memory_order_release);
    write_mutex_.unlock();
  }

 private:
  static constexpr std::size_t kSlots = 16;

  // How many threads have taken a slot, of any lock of this kind.
  static std::atomic<std::size_t>& threads_seen() noexcept {
    static std::atomic<std::size_t> seen{0};
    return seen;
  }
  // The calling thread's slot: handed out in turn, the same for every lock
  // (threads beyond the slots share them).
  static std::size_t this_thread_slot() noexcept {
    thread_local const std::size_t slot = threads_seen().fetch_add(1, std::memory_order_seq_cst) % kSlots;
    return slot;
  }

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
