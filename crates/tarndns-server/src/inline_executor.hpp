#pragma once
// An executor that runs what it is given at once, on the calling thread.
// Bound to the completion of a detached task, it saves the runtime a queued
// no-op (and often a thread wake-up) per task.

#include <utility>

#include <asio/execution/blocking.hpp>

namespace tarndns::server {

struct InlineExecutor {
  template <typename F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  // Posting requires a never-blocking executor. The completions bound to
  // this one do nothing, so running them in place blocks nobody.
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
  friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

}  // namespace tarndns::server
