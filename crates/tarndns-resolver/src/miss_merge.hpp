#pragma once
// Concurrent identical misses share one upstream lookup: the first caller
// for a (name ignoring case, type, class) leads and asks the servers; the
// callers that come while it runs follow and get a copy of its result.
//
// Nothing is allocated per lookup: a flight and each follower live in the
// frames of the coroutines that wait on them.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tarndns/dns/name.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/resolver/resolver.hpp"

namespace tarndns::resolver {

class MissMerger {
 public:
  class Ticket;

 private:
  struct Follower {
    Follower* next = nullptr;
    std::optional<LookupResult> result;      // set once, under the shard's lock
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
  static void finish(Shard& shard, Flight& flight, const LookupResult& result);

  std::array<Shard, kShards> shards_;

 public:
  // A leader's or a follower's part in one flight: made where it waits,
  // it joins the flight for this question or opens one and leads it.
  // `name` must outlive the ticket. A leader must `finish`; one dropped
  // unfinished (its lookup abandoned) ends its followers' waits with an
  // error. A follower `wait`s.
  class Ticket {
   public:
    Ticket(MissMerger& merger, const dns::Name& name, dns::RType type, std::uint16_t qclass);
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    bool leads() const noexcept { return leader_; }
    void finish(const LookupResult& result);
    asio::awaitable<LookupResult> wait();

   private:
    Shard& shard_;
    bool leader_ = false;
    bool finished_ = false;
    Flight flight_;             // when leading
    Flight* joined_ = nullptr;  // when following
    Follower follower_;
  };
};

inline asio::awaitable<LookupResult> MissMerger::Ticket::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lock(shard_.mutex);
        if (follower_.result) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        follower_.resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
      },
      asio::use_awaitable);
  std::lock_guard lock(shard_.mutex);
  joined_ = nullptr;
  co_return std::move(*follower_.result);
}

}  // namespace tarndns::resolver
