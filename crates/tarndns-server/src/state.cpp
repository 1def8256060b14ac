/*
 * Keeps, under one mutex, the live listener count, the first error, and the stoppers of running
 * tasks. A listener calls listener_started before it runs and listener_ended when it ends.
 * finished goes false at the first start and true again when the count drops to zero or any end is
 * abnormal.
 */
#include "state.hpp"

namespace tarndns::server {

std::uint64_t Server::State::add_stopper(std::function<void()> stopper) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    // The stopper runs outside the lock because it may post or take other locks; the returned key
    // 0 is never issued by ++next_key_.
    stopper();
    return 0;
  }
  const std::uint64_t key = ++next_key_;
  stoppers_.emplace(key, std::move(stopper));
  return key;
}

void Server::State::remove_stopper(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  stoppers_.erase(key);
}

void Server::State::listener_started() {
  std::lock_guard lock(mutex_);
  // Once abnormal_ is set, a new start no longer resets finished to false.
  if (active_++ == 0 && !abnormal_) finished.send(false);
}

void Server::State::listener_ended(std::optional<std::string> error, bool abnormal) {
  std::lock_guard lock(mutex_);
  // Only the first error is kept; result() reports that one.
  if (error && !error_) error_ = std::move(error);
  if (abnormal) abnormal_ = true;
  // An abnormal end sets finished to true even while other listeners run.
  if (--active_ == 0 || abnormal) finished.send(true);
}

ServerResult Server::State::result() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(ServerError{*error_});
  return {};
}

void Server::State::stop() {
  std::unordered_map<std::uint64_t, std::function<void()>> stoppers;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // The stoppers are swapped out under the lock and run after it is released, so a stopper can
    // call back into the State without deadlock.
    stoppers.swap(stoppers_);
  }
  for (auto& [key, stopper] : stoppers) stopper();
}

}  // namespace tarndns::server
