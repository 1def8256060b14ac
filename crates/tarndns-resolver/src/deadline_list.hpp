#pragma once
// Waiting exchanges in deadline order, for a channel that ends overdue
// exchanges with one timer of its own. The list is intrusive (a node derives
// from `DeadlineNode<Node>`), so listing and unlisting never allocate, and
// deadlines come nearly in order, so a place is found from the back. The
// list does no locking: its owner keeps it on a strand or under a mutex.

#include <cstdint>

#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver {

template <class Node>
class DeadlineList;

template <class Node>
class DeadlineNode {
 public:
  Clock::time_point deadline{};

 private:
  friend class DeadlineList<Node>;
  Node* prev_ = nullptr;
  Node* next_ = nullptr;
  const DeadlineList<Node>* list_ = nullptr;  // the list holding it, if any
};

template <class Node>
class DeadlineList {
 public:
  DeadlineList() = default;
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  Node* front() const noexcept { return head_; }
  bool holds(const Node& n) const noexcept { return hook(n).list_ == this; }

  // Places `n` (on no list) by its deadline, after others due at the same time.
  void insert(Node& n) noexcept {
    Node* after = tail_;
    while (after != nullptr && hook(*after).deadline > hook(n).deadline) after = hook(*after).prev_;
    link_after(after, n);
  }

  // Appends `n` (on no list) whatever its deadline: for a list of nodes
  // that are overdue already.
  void push_back(Node& n) noexcept { link_after(tail_, n); }

  // Takes `n` off this list; a node on another list or none is left alone.
  void erase(Node& n) noexcept {
    auto& h = hook(n);
    if (h.list_ != this) return;
    (h.prev_ != nullptr ? hook(*h.prev_).next_ : head_) = h.next_;
    (h.next_ != nullptr ? hook(*h.next_).prev_ : tail_) = h.prev_;
    h.prev_ = h.next_ = nullptr;
    h.list_ = nullptr;
  }

  // The earliest node, taken off, when it is due at `now`; else nullptr.
  Node* pop_due(Clock::time_point now) noexcept {
    Node* n = head_;
    if (n == nullptr || hook(*n).deadline > now) return nullptr;
    erase(*n);
    return n;
  }

  // Calls `f(node)` for each node in order; `f` may not change the list.
  template <class F>
  void for_each(F&& f) const {
    for (Node* n = head_; n != nullptr; n = hook(*n).next_) f(*n);
  }

 private:
  static DeadlineNode<Node>& hook(Node& n) noexcept { return static_cast<DeadlineNode<Node>&>(n); }
  static const DeadlineNode<Node>& hook(const Node& n) noexcept {
    return static_cast<const DeadlineNode<Node>&>(n);
  }

  void link_after(Node* after, Node& n) noexcept {
    auto& h = hook(n);
    h.prev_ = after;
    h.next_ = after != nullptr ? hook(*after).next_ : head_;
    (h.next_ != nullptr ? hook(*h.next_).prev_ : tail_) = &n;
    (after != nullptr ? hook(*after).next_ : head_) = &n;
    h.list_ = this;
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

// When the one timer of a deadline list should wake: armed again only for
// an earlier deadline, and a wait made stale by a newer arming does nothing.
class DeadlineAlarm {
 public:
  // True when a timer for `at` must be armed (none is, or a later one is).
  bool needs(Clock::time_point at) const noexcept { return !armed_ || at < at_; }
  // Records the arming for `at`; the wait carries the generation returned.
  std::uint64_t arm(Clock::time_point at) noexcept {
    armed_ = true;
    at_ = at;
    return ++generation_;
  }
  // True when the wait of `generation` is the current one; the alarm is then unarmed.
  bool fired(std::uint64_t generation) noexcept {
    if (generation != generation_) return false;
    armed_ = false;
    return true;
  }

 private:
  bool armed_ = false;
  Clock::time_point at_{};
  std::uint64_t generation_ = 0;
};

}  // namespace tarndns::resolver
