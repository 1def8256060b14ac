#pragma once
// The part of an exchange that DNS over TCP, TLS, HTTPS and QUIC do alike. The
// connection belongs to a strand; an exchange is a ticket handed to that
// strand in one step and posted back to the caller's executor in one
// step, with no coroutine, timer or channel of its own. One timer per
// channel ends overdue tickets. A query lost with a connection that broke
// under it goes out once more within the same deadline. The channel
// supplies how a query is put on its connection and taken off again, and
// how it shuts down.
//
// Asio's cancellation slots are not thread-safe, so a caller's cancellation
// (the prober giving up) never reaches into the strand: it only posts the
// ticket's abandonment there, and the answer still travels the one way back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "deadline_list.hpp"
#include "endpoint.hpp"
#include "tarndns/dns/framing.hpp"

namespace tarndns::resolver {

// How long a connection of any of these channels stays open without queries.
inline constexpr auto kIdleTimeout = std::chrono::seconds(10);

// What a connection sees of an exchange while it holds it: it takes the
// exchange off its own tables, then calls `finish` once with the outcome.
struct Waiting {
  using Result = std::expected<Wire, ChannelError>;

  bool done = false;
  bool retryable = false;  // the connection broke after the query went out
  Result result = std::unexpected(ChannelError{ChannelError::Kind::Timeout, "", FailureCause::Timeout});

  void finish(Result r, bool may_retry = false) {
    if (done) return;
    done = true;
    retryable = may_retry;
    result = std::move(r);
    // Last: the exchange may be gone once this returns.
    if (on_finish != nullptr) on_finish(*this);
  }

  void (*on_finish)(Waiting&) = nullptr;
};

// Base of a connection-oriented channel `Derived`, which supplies (all run on the
// strand, and reachable from here through friendship):
//   using Pending = Waiting, or a type derived from it;
//   static constexpr bool kIdZeroOnWire: message id 0 on the wire instead of
//     the caller's (which is put back in the answer either way);
//   current_connection() -> std::expected<std::shared_ptr<C>, ChannelError>:
//     the connection to use, opened on demand;
//   submit(C&, Pending&, const Wire& query): puts the query on it (and may
//     finish it at once);
//   forget(C&, Pending&, Clock::time_point deadline): takes an unanswered
//     query off it once its deadline passed or its caller gave up;
//   shut(): ends the connection for close().
template <class Derived>
class StrandExchange : public Channel, public std::enable_shared_from_this<Derived> {
 public:
  using Result = std::expected<Wire, ChannelError>;

  asio::awaitable<Result> exchange(Wire query, Clock::time_point deadline) override {
    if (!dns::framable_size(query.size()))
      co_return std::unexpected(ChannelError{ChannelError::Kind::Other, "query does not fit a DNS message"});
    auto ticket = std::make_shared<Ticket>();
    ticket->id_hi = query[0];
    ticket->id_lo = query[1];
    if constexpr (Derived::kIdZeroOnWire) query[0] = query[1] = 0;
    ticket->query = std::move(query);
    ticket->deadline = deadline;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [this, &ticket](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Derived>(this->shared_from_this()),
                         t = std::weak_ptr<Ticket>(ticket)](asio::cancellation_type) {
              if (auto self = weak.lock()) {
                if (auto held = t.lock()) asio::post(self->strand_, [self, held] { self->abandon(held); });
              }
            });
          }
          // The caller goes on through its own executor (a strand stays a
          // strand), never inline: whatever it does next (validating the
          // answer may take a while) must not hold this channel's strand,
          // which every other exchange over the connection needs.
          ticket->resume = [h = std::move(handler)](Result r, std::shared_ptr<Ticket> hold) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, [h = std::move(h), r = std::move(r), hold = std::move(hold)]() mutable {
              asio::get_associated_cancellation_slot(h).clear();
              hold.reset();
              std::move(h)(std::move(r));
            });
          };
          asio::post(strand_, [self = this->shared_from_this(), t = ticket] { self->start(t); });
        },
        asio::use_awaitable);
  }

  ~StrandExchange() override {
    // Tickets still out when the channel goes (the runtime is going):
    // their callers are dropped with them.
    while (Ticket* t = waiting_.front()) {
      waiting_.erase(*t);
      auto resume = std::move(t->resume);
      auto hold = std::move(t->hold);
    }
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      StrandExchange& base = *self;
      base.closed_ = true;
      self->shut();
    });
  }

 protected:
  StrandExchange(asio::any_io_executor ex, NameServer server)
      : strand_(asio::make_strand(ex)), server_(std::move(server)), timer_(strand_) {}

  asio::strand<asio::any_io_executor> strand_;
  NameServer server_;
  bool closed_ = false;

 private:
  // Lazily, so that `Derived` is complete where this is used.
  template <class D = Derived>
  using ConnectionOf = typename decltype(std::declval<D&>().current_connection())::value_type;

  // One exchange, from its handing over to its answer. While it is out the
  // channel holds it (`hold`), in deadline order.
  struct Ticket : Derived::Pending, DeadlineNode<Ticket> {
    StrandExchange* owner = nullptr;
    Wire query;  // as it goes on the wire
    std::uint8_t id_hi = 0, id_lo = 0;
    int attempt = 0;
    bool abandoned = false;
    ConnectionOf<> connection;  // where it was submitted
    std::shared_ptr<Ticket> hold;
    // Owed to the caller until called (once).
    std::move_only_function<void(Result, std::shared_ptr<Ticket>)> resume;
  };

  // All below run on the strand.

  void start(const std::shared_ptr<Ticket>& t) {
    using Kind = ChannelError::Kind;
    if (!t->resume) return;  // abandoned before it got here
    if (closed_) return complete(*t, std::unexpected(ChannelError{Kind::Other, "transport closed"}));
    if (t->abandoned)
      return complete(*t, std::unexpected(ChannelError{Kind::Timeout, "exchange abandoned by its caller",
                                                       FailureCause::Timeout}));
    Derived& channel = static_cast<Derived&>(*this);
    auto conn = channel.current_connection();
    if (!conn) return complete(*t, std::unexpected(std::move(conn.error())));
    t->connection = *conn;
    t->done = false;
    t->retryable = false;
    t->on_finish = &StrandExchange::finished;
    t->hold = t;
    list(*t);
    channel.submit(**conn, *t, t->query);
  }

  // The connection finished the ticket (it is already off the connection's
  // tables). Nothing of the connection is touched from here.
  static void finished(Waiting& w) {
    Ticket& t = static_cast<Ticket&>(w);
    const std::shared_ptr<Ticket> keep = t.hold;  // the caller may run (and drop it) inline below
    StrandExchange& self = *t.owner;
    self.unlist(t);
    if (t.result) {
      (*t.result)[0] = t.id_hi;
      (*t.result)[1] = t.id_lo;
    } else if (t.retryable && t.attempt == 0 && !self.closed_ && Clock::now() < t.deadline) {
      // Opened again once, from a clean stack.
      t.attempt = 1;
      asio::post(self.strand_,
                 [self = self.shared_from_this(), hold = std::move(t.hold)] { self->start(hold); });
      return;
    }
    self.complete(t, std::move(t.result));
  }

  void abandon(const std::shared_ptr<Ticket>& t) {
    t->abandoned = true;
    if (!t->resume || !waiting_.holds(*t)) return;  // answered, or between two attempts
    give_up(*t, ChannelError{ChannelError::Kind::Timeout, "exchange abandoned by its caller",
                             FailureCause::Timeout});
  }

  // Takes an unanswered ticket off its connection and answers it with `error`.
  void give_up(Ticket& t, ChannelError error) {
    unlist(t);
    t.on_finish = nullptr;  // whatever the connection does now is not an answer
    // Still unanswered while the connection forgets it (what it does may
    // depend on that).
    if (auto conn = std::move(t.connection)) static_cast<Derived&>(*this).forget(*conn, t, t.deadline);
    t.done = true;
    complete(t, std::unexpected(std::move(error)));
  }

  void complete(Ticket& t, Result result) {
    auto resume = std::move(t.resume);
    t.resume = nullptr;
    t.connection = nullptr;
    // The ticket goes with the answer, so it ends after everything here.
    auto hold = std::move(t.hold);
    if (resume) resume(std::move(result), std::move(hold));
  }

  void list(Ticket& t) {
    t.owner = this;
    waiting_.insert(t);
    if (alarm_.needs(t.deadline)) arm(t.deadline);
  }

  void unlist(Ticket& t) noexcept { waiting_.erase(t); }

  void arm(Clock::time_point at) {
    const std::uint64_t generation = alarm_.arm(at);
    timer_.expires_at(at);
    timer_.async_wait(
        [weak = std::weak_ptr<Derived>(this->shared_from_this()), generation](const asio::error_code&) {
          if (auto self = weak.lock()) self->expire(generation);
        });
  }

  void expire(std::uint64_t generation) {
    if (!alarm_.fired(generation)) return;  // a newer arming took over
    const auto now = Clock::now();
    while (Ticket* due = waiting_.pop_due(now)) {
      // Held across give_up, which lets the channel's hold go.
      std::shared_ptr<Ticket> t = due->hold;
      give_up(*t, ChannelError{ChannelError::Kind::Timeout,
                               fmt::format("no answer from {} in time", endpoint_text(server_)),
                               FailureCause::Timeout});
    }
    if (!waiting_.empty() && alarm_.needs(waiting_.front()->deadline)) arm(waiting_.front()->deadline);
  }

  DeadlineList<Ticket> waiting_;  // unanswered tickets, by deadline
  asio::steady_timer timer_;
  DeadlineAlarm alarm_;
};

}  // namespace tarndns::resolver
