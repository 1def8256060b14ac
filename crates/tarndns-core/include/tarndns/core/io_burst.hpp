#pragma once
// Sends gathered while one handler pass runs, made back to back at its end.
//
// A server that serves a batch of queries opens a scope around it; the
// upstream sends of the tasks it starts are queued instead of made at once,
// and leave together when the scope closes. A peer woken by the first of
// them is still awake for the rest, so a burst costs it one wake-up, not
// one per query. Without an open scope, `current()` is null and callers
// send at once.
//
//   { core::IoBurst::Scope burst;  serve(batch); }   // the server
//   if (auto* b = core::IoBurst::current()) b->add(&send_it, exchange);   // a sender

#include <cstddef>
#include <utility>
#include <vector>

namespace tarndns::core {

class IoBurst {
 public:
  using Action = void (*)(void*) noexcept;

  // The burst of this thread's open scope, if any.
  static IoBurst* current() noexcept { return open_(); }

  // Runs `action(arg)` when the scope closes; false when it cannot be
  // queued (out of memory), and the caller acts at once.
  bool add(Action action, void* arg) noexcept {
    try {
      actions_.emplace_back(action, arg);
      return true;
    } catch (...) {
      return false;
    }
  }

  // Opens this thread's burst unless one is open already (an inner scope
  // joins the outer one); the outermost scope runs what was queued.
  class Scope {
   public:
    Scope() noexcept : outermost_(open_() == nullptr) {
      if (outermost_) open_() = &thread_burst();
    }
    ~Scope() {
      if (!outermost_) return;
      IoBurst& burst = thread_burst();
      open_() = nullptr;  // what runs now acts at once
      burst.run();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool outermost_;
  };

 private:
  static IoBurst*& open_() noexcept {
    thread_local IoBurst* open = nullptr;
    return open;
  }
  static IoBurst& thread_burst() noexcept {
    thread_local IoBurst burst;
    return burst;
  }
  void run() noexcept {
    // Kept, not freed: the next pass reuses the room.
    for (std::size_t i = 0; i < actions_.size(); ++i) actions_[i].first(actions_[i].second);
    actions_.clear();
  }

  std::vector<std::pair<Action, void*>> actions_;
};

}  // namespace tarndns::core
