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

#include <array>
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
    Flight* flights = nullptr;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_for(std::uint64_t hash) noexcept { return shards_[(hash >> 7) % kShards]; }
  // Lands `flight`: each follower gets a copy of `result`, or none when null
  // (the leader gave up).
  static void finish(Shard& shard, Flight& flight, const Result* result);

  std::array<Shard, kShards> shards_;

 public:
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
    void leave();  // a follower: off its flight's list, under the lock

    Shard& shard_;
    bool leader_ = false;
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
    : shard_(merger.shard_for(question_hash(name, type, qclass))) {
  const std::uint64_t hash = question_hash(name, type, qclass);
  std::lock_guard lock(shard_.mutex);
  for (Flight* f = shard_.flights; f != nullptr; f = f->next) {
    if (f->hash == hash && f->type == type && f->qclass == qclass && *f->name == name) {
      joined_ = f;
      follower_.next = f->followers;
      f->followers = &follower_;
      return;
    }
  }
  leader_ = true;
  flight_.hash = hash;
  flight_.name = &name;
  flight_.type = type;
  flight_.qclass = qclass;
  flight_.next = shard_.flights;
  shard_.flights = &flight_;
}

template <typename Result>
void BasicMissMerger<Result>::finish(Shard& shard, Flight& flight, const Result* result) {
  std::vector<std::move_only_function<void()>> resumes;
  {
    std::lock_guard lock(shard.mutex);
    for (Flight** at = &shard.flights; *at != nullptr; at = &(*at)->next) {
      if (*at == &flight) {
        *at = flight.next;
        break;
      }
    }
    for (Follower* f = flight.followers; f != nullptr; f = f->next) {
      if (result) f->result.emplace(*result);
      f->ended = true;
      if (f->resume) resumes.push_back(std::move(f->resume)), f->resume = nullptr;
    }
    flight.followers = nullptr;
  }
  for (auto& r : resumes) r();
}

template <typename Result>
void BasicMissMerger<Result>::Ticket::finish(const Result& result) {
  finished_ = true;
  BasicMissMerger::finish(shard_, flight_, &result);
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
    if (!finished_) BasicMissMerger::finish(shard_, flight_, nullptr);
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
