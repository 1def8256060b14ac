#pragma once
// Concurrent identical questions share one upstream lookup: the first caller
// for a (name ignoring case, type, class) leads and asks the servers; the
// callers that come while it runs follow and get a copy of its result.
// Client misses merge on their lookup's result (`MissMerger`); the
// validator's DNSKEY and DS fetches merge the same way on the raw answer.
//
// Nothing is allocated per lookup: a flight and each follower live in the
// frames of the coroutines that wait on them (a follower that waits with a
// deadline allocates its wake-up).
//
// A miss without a twin takes no lock: its flight goes into a slot picked
// by the question's hash with one compare-and-swap, and leaves it with one
// exchange. Only a miss that finds its slot taken locks the slot's shard.
// It marks the flight in the slot (a tag bit), which tells that flight's
// leader to take the lock when it lands, and while the lock is held that
// flight cannot land and go: so the follower may look at it, and join it
// when it asks the same question. Otherwise flights meet as before, in the
// shard's list under its lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "question_hash.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/resolver/resolver.hpp"

namespace tarndns::resolver {

template <typename Result>
class BasicMissMerger {
 public:
  class Ticket;

 private:
  struct Follower {
    Follower* next = nullptr;
    std::optional<Result> result;            // set once, under the shard's lock
    bool ended = false;                      // the flight landed or was abandoned
    std::move_only_function<void()> resume;  // while waiting, under the lock
  };
  struct Flight {
    Flight* next = nullptr;
    std::uint64_t hash = 0;
    const dns::Name* name = nullptr;
    dns::RType type;
    std::uint16_t qclass = 0;
    Follower* followers = nullptr;
  };
  struct Shard {
    std::mutex mutex;
    Flight* flights = nullptr;  // the flights not in a slot
  };
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kSlots = 1024;   // a multiple of kShards
  static constexpr std::uintptr_t kLooked = 1;  // tag: somebody took the lock to look

  static std::size_t slot_index(std::uint64_t hash) noexcept { return (hash >> 7) % kSlots; }
  // A slot's flight is looked at under the lock of the slot's shard.
  Shard& shard_for(std::size_t slot) noexcept { return shards_[slot % kShards]; }
  static Flight* flight_in(std::uintptr_t v) noexcept { return reinterpret_cast<Flight*>(v & ~kLooked); }
  static bool same_question(const Flight& a, const Flight& b) noexcept {
    return a.hash == b.hash && a.type == b.type && a.qclass == b.qclass && *a.name == *b.name;
  }
  // Hands `result` to every follower of `flight` (none when null: the
  // leader gave up) and wakes them; called under the shard's lock, the
  // wake-ups are made by the caller after it lets go.
  static void land(Flight& flight, const Result* result,
                   std::vector<std::move_only_function<void()>>& resumes);

  std::array<Shard, kShards> shards_;
  std::array<std::atomic<std::uintptr_t>, kSlots> slots_{};

 public:
  // The slot a question's flight takes when it is free (tests pick
  // questions that share one).
  static std::size_t slot_of(const dns::Name& name, dns::RType type, std::uint16_t qclass) {
    return slot_index(question_hash(name, type, qclass));
  }

  // A leader's or a follower's part in one flight: made where it waits,
  // it joins the flight for this question or opens one and leads it.
  // `name` must outlive the ticket. A leader must `finish`; one dropped
  // unfinished (its lookup abandoned) ends its followers' waits without a
  // result. A follower `wait`s.
  class Ticket {
   public:
    Ticket(BasicMissMerger& merger, const dns::Name& name, dns::RType type, std::uint16_t qclass);
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    bool leads() const noexcept { return leader_; }
    void finish(const Result& result);
    // The leader's result; nullopt when the leader gave up without one.
    asio::awaitable<std::optional<Result>> wait();
    // As `wait`, but a follower still waiting at `deadline` leaves the
    // flight and gets nullopt.
    asio::awaitable<std::optional<Result>> wait_until(Clock::time_point deadline);

   private:
    Ticket(BasicMissMerger& merger, const dns::Name& name, dns::RType type, std::uint16_t qclass,
           std::uint64_t hash);
    void leave();          // a follower: off its flight's list, under the lock
    void join(Flight& f);  // under the lock
    void land(const Result* result);

    std::atomic<std::uintptr_t>& slot_;
    Shard& shard_;
    bool leader_ = false;
    bool in_slot_ = false;  // leading from the slot, not the list
    bool finished_ = false;
    Flight flight_;             // when leading
    Flight* joined_ = nullptr;  // when following
    Follower follower_;
  };
};

using MissMerger = BasicMissMerger<LookupResult>;

template <typename Result>
BasicMissMerger<Result>::Ticket::Ticket(BasicMissMerger& merger, const dns::Name& name, dns::RType type,
                                        std::uint16_t qclass)
    : Ticket(merger, name, type, qclass, question_hash(name, type, qclass)) {}

template <typename Result>
BasicMissMerger<Result>::Ticket::Ticket(BasicMissMerger& merger, const dns::Name& name, dns::RType type,
                                        std::uint16_t qclass, std::uint64_t hash)
    : slot_(merger.slots_[slot_index(hash)]), shard_(merger.shard_for(slot_index(hash))) {
  flight_.hash = hash;
  flight_.name = &name;
  flight_.type = type;
  flight_.qclass = qclass;
  const auto mine = reinterpret_cast<std::uintptr_t>(&flight_);
  std::uintptr_t seen = 0;
  // No twin, no lock.
  if (slot_.compare_exchange_strong(seen, mine, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    leader_ = in_slot_ = true;
    return;
  }
  std::lock_guard lock(shard_.mutex);
  // Read again under the lock: what was seen before it may have landed
  // since, and its memory may hold another ticket by now.
  seen = slot_.load(std::memory_order_acquire);
  for (;;) {
    if (seen == 0) {
      // The flight there landed meanwhile: the slot is this one's.
      if (slot_.compare_exchange_strong(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        leader_ = in_slot_ = true;
        return;
      }
      continue;
    }
    // Tagged (and seen so under this lock), the flight cannot land and go
    // before the lock is let go.
    if ((seen & kLooked) == 0 &&
        !slot_.compare_exchange_strong(seen, seen | kLooked, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      continue;
    Flight* there = flight_in(seen);
    if (same_question(*there, flight_)) {
      join(*there);
      return;
    }
    break;
  }
  for (Flight* f = shard_.flights; f != nullptr; f = f->next) {
    if (same_question(*f, flight_)) {
      join(*f);
      return;
    }
  }
  leader_ = true;
  flight_.next = shard_.flights;
  shard_.flights = &flight_;
}

template <typename Result>
void BasicMissMerger<Result>::Ticket::join(Flight& f) {
  joined_ = &f;
  follower_.next = f.followers;
  f.followers = &follower_;
}

template <typename Result>
void BasicMissMerger<Result>::land(Flight& flight, const Result* result,
                                   std::vector<std::move_only_function<void()>>& resumes) {
  for (Follower* f = flight.followers; f != nullptr; f = f->next) {
    if (result) f->result.emplace(*result);
    f->ended = true;
    if (f->resume) resumes.push_back(std::move(f->resume)), f->resume = nullptr;
  }
  flight.followers = nullptr;
}

template <typename Result>
void BasicMissMerger<Result>::Ticket::land(const Result* result) {
  if (in_slot_) {
    // Untagged, nobody looked: no follower, and no lock to take.
    if ((slot_.exchange(0, std::memory_order_acq_rel) & kLooked) == 0) return;
  }
  std::vector<std::move_only_function<void()>> resumes;
  {
    std::lock_guard lock(shard_.mutex);
    if (!in_slot_) {
      for (Flight** at = &shard_.flights; *at != nullptr; at = &(*at)->next) {
        if (*at == &flight_) {
          *at = flight_.next;
          break;
        }
      }
    }
    BasicMissMerger::land(flight_, result, resumes);
  }
  for (auto& r : resumes) r();
}

template <typename Result>
void BasicMissMerger<Result>::Ticket::finish(const Result& result) {
  finished_ = true;
  land(&result);
}

template <typename Result>
void BasicMissMerger<Result>::Ticket::leave() {
  // Its flight lives while it lists the follower: the leader takes them all
  // under this lock before it goes.
  if (joined_ == nullptr || follower_.ended) return;
  for (Follower** at = &joined_->followers; *at != nullptr; at = &(*at)->next) {
    if (*at == &follower_) {
      *at = follower_.next;
      break;
    }
  }
  joined_ = nullptr;
}

template <typename Result>
BasicMissMerger<Result>::Ticket::~Ticket() {
  if (leader_) {
    if (!finished_) land(nullptr);
    return;
  }
  // A follower dropped while its flight still runs leaves it.
  std::lock_guard lock(shard_.mutex);
  leave();
}

template <typename Result>
asio::awaitable<std::optional<Result>> BasicMissMerger<Result>::Ticket::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lock(shard_.mutex);
        if (follower_.ended) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        follower_.resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
      },
      asio::use_awaitable);
  std::lock_guard lock(shard_.mutex);
  joined_ = nullptr;
  co_return std::move(follower_.result);
}

template <typename Result>
asio::awaitable<std::optional<Result>> BasicMissMerger<Result>::Ticket::wait_until(
    Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &timer](auto handler) {
        // The landing and the timer race to resume the wait; the first one
        // takes the handler. The timer's own handler may run after this
        // frame is gone, so it holds only the shared wake-up.
        using Handler = decltype(handler);
        struct Wake {
          std::mutex mutex;
          std::optional<Handler> handler;
        };
        auto wake = std::make_shared<Wake>();
        wake->handler.emplace(std::move(handler));
        auto fire = [wake] {
          std::optional<Handler> h;
          {
            std::lock_guard l(wake->mutex);
            if (wake->handler) {
              h.emplace(std::move(*wake->handler));
              wake->handler.reset();
            }
          }
          if (h) {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, std::move(*h));
          }
        };
        bool ended = false;
        {
          std::lock_guard lock(shard_.mutex);
          ended = follower_.ended;
          if (!ended) follower_.resume = fire;
        }
        if (ended) {
          fire();
          return;
        }
        timer.async_wait([fire](const asio::error_code& ec) {
          if (!ec) fire();
        });
      },
      asio::use_awaitable);
  timer.cancel();
  std::lock_guard lock(shard_.mutex);
  follower_.resume = nullptr;
  if (!follower_.ended) {
    leave();  // the deadline came first
    co_return std::nullopt;
  }
  joined_ = nullptr;
  co_return std::move(follower_.result);
}

}  // namespace tarndns::resolver
