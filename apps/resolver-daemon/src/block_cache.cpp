// The daemon's operator new and delete: small blocks freed on a thread are
// kept on that thread, in lists by size, and handed out again by its next
// allocations of that size. A miss makes and drops a dozen coroutine frames
// and a few buffers of the same handful of sizes, so on the steady path
// these come from the worker's own lists and never reach malloc. Blocks
// come from malloc and go back to it, so a block freed on another thread
// than the one that made it is simply kept by that other thread.
//
// Only blocks of up to about 2 KiB are kept, and a thread keeps at most
// kThreadBytes of them; the rest goes to malloc and free as usual. A class
// is one of malloc's own chunk sizes, so a block takes no more memory than
// malloc would have given the same request. A thread
// gives its blocks back when it ends. Sanitizer builds leave the allocator
// alone (the build leaves this file out), so that every block freed is
// still seen by the sanitizer.

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// glibc's chunks on 64-bit targets: multiples of 16 bytes, of which 8 hold
// malloc's own size word; class c holds blocks of c * 16 - 8 usable bytes.
constexpr std::size_t kGranule = 16;
constexpr std::size_t kOverhead = 8;
constexpr std::size_t kClasses = 129;  // up to 2040 bytes: coroutine frames, buffers and tickets fit
constexpr std::size_t kThreadBytes = std::size_t{1} << 20;

struct FreeBlock {
  FreeBlock* next;
};

enum class State : unsigned char { Unused, Keeping, Draining };

// Plain data, so that a thread's first use costs no initialisation and its
// lists stay usable until the thread's last destructor has run.
struct ThreadLists {
  FreeBlock* head[kClasses];  // head[0] stays empty: no block is kept there
  std::size_t bytes;
  State state;  // Keeping once the thread's end is seen to; Draining as it ends
};

thread_local ThreadLists lists;

// Gives the thread's blocks back to malloc as it ends. Thread-locals are
// destroyed in the reverse order of their construction, so whatever is
// destroyed after this still frees safely: Draining sends it to free.
struct Drain {
  ~Drain() {
    lists.state = State::Draining;
    for (FreeBlock*& head : lists.head) {
      while (FreeBlock* b = head) {
        head = b->next;
        std::free(b);
      }
    }
    lists.bytes = 0;
  }
};

constexpr std::size_t bytes_of(std::size_t cls) noexcept { return cls * kGranule - kOverhead; }

// The smallest class whose blocks hold `size` bytes; kClasses for a size no
// class holds (checked first, so that a size near SIZE_MAX cannot wrap
// around into a small class).
constexpr std::size_t class_of(std::size_t size) noexcept {
  if (size > bytes_of(kClasses - 1)) return kClasses;
  return (size + kOverhead + kGranule - 1) / kGranule;
}

// The common case, inline: a block off the thread's list of its class.
inline void* take(std::size_t size) noexcept {
  const std::size_t cls = class_of(size);
  if (cls >= kClasses) return nullptr;
  FreeBlock* b = lists.head[cls];
  if (b == nullptr) return nullptr;
  lists.head[cls] = b->next;
  lists.bytes -= bytes_of(cls);
  return b;
}

// A new block from malloc, of the whole class so that it can serve any
// size of it later.
[[gnu::noinline]] void* make(std::size_t size) {
  const std::size_t cls = class_of(size);
  const std::size_t bytes = cls < kClasses ? bytes_of(cls) : size;
  for (;;) {
    if (void* p = std::malloc(bytes)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

[[gnu::noinline]] void keep_slowly(void* p, std::size_t cls) noexcept;

// `cls` is a class the block is at least as large as.
inline void keep(void* p, std::size_t cls) noexcept {
  if (lists.state != State::Keeping || cls - 1 >= kClasses - 1 || lists.bytes + bytes_of(cls) > kThreadBytes)
    return keep_slowly(p, cls);
  auto* b = static_cast<FreeBlock*>(p);
  b->next = lists.head[cls];
  lists.head[cls] = b;
  lists.bytes += bytes_of(cls);
}

void keep_slowly(void* p, std::size_t cls) noexcept {
  if (lists.state == State::Unused && cls - 1 < kClasses - 1) {
    // The thread's first block kept: its end gives the lists back.
    lists.state = State::Keeping;
    thread_local Drain drain;
    (void)drain;
    return keep(p, cls);
  }
  std::free(p);
}

// Without the size, the block's own usable size tells a class it can serve.
inline void release(void* p) noexcept {
  if (p == nullptr) return;
  keep(p, (malloc_usable_size(p) + kOverhead) / kGranule);
}

// Every block of `size` bytes came from make(size), which made it at least
// bytes_of(class_of(size)) long, or from that class's list.
inline void release(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  keep(p, class_of(size));
}

inline void* allocate_or_throw(std::size_t size) {
  if (void* p = take(size)) return p;
  return make(size);
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate_or_throw(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t size) noexcept { release(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { release(p, size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
