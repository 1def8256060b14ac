// DNS over TCP (RFC 7766): one connection per server, reused and pipelined.
// Queries are framed with a two-byte length; answers may come in any order
// and are matched to their query by message id and question. The
// connection closes itself after a quiet spell and is opened again on the
// next query after any failure.

#include <deque>
#include <memory>
#include <unordered_map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "query_wire.hpp"
#include "tarndns/resolver/transport.hpp"

namespace tarndns::resolver {
namespace {

using asio::ip::tcp;
using Result = std::expected<Wire, TransportError>;
using ResultChannel = asio::experimental::concurrent_channel<void(asio::error_code, Result)>;
using Strand = asio::strand<asio::any_io_executor>;

constexpr auto kIdleTimeout = std::chrono::seconds(10);
// Ids are 16 bits; keep well clear of running out of them.
constexpr std::size_t kMaxInFlight = 60000;

TransportError other(std::string text) { return {TransportError::Kind::Other, std::move(text)}; }

// Everything of a connection runs on the transport's strand.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(Strand strand, tcp::endpoint server)
      : strand_(strand), server_(server), socket_(strand), idle_(strand) {}

  bool closed() const noexcept { return state_ == State::Closed; }

  // Queues `query` and returns the id it travels under (the query's own id
  // unless another in-flight query already uses it).
  std::uint16_t submit(Wire query, std::shared_ptr<ResultChannel> channel, Clock::time_point deadline) {
    std::uint16_t original = message_id(query);
    if (pending_.size() >= kMaxInFlight) {
      channel->try_send(asio::error_code{}, std::unexpected(other("too many queries in flight on one connection")));
      return original;
    }
    std::uint16_t id = original;
    while (pending_.contains(id)) ++id;
    set_message_id(query, id);

    auto frame = std::make_shared<Wire>();
    frame->reserve(query.size() + 2);
    frame->push_back(static_cast<std::uint8_t>(query.size() >> 8));
    frame->push_back(static_cast<std::uint8_t>(query.size() & 0xff));
    frame->insert(frame->end(), query.begin(), query.end());
    pending_.emplace(id, Pending{std::move(channel), std::move(query), original});
    queue_.push_back(std::move(frame));
    idle_.cancel();

    if (state_ == State::New) {
      state_ = State::Connecting;
      asio::co_spawn(strand_, run(shared_from_this(), deadline), asio::detached);
    } else if (state_ == State::Open && !writing_) {
      start_writer();
    }
    return id;
  }

  // A caller gave up on its query (deadline passed).
  void forget(std::uint16_t id, const std::shared_ptr<ResultChannel>& channel) {
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second.channel == channel) {
      pending_.erase(it);
      arm_idle();
    }
  }

  void close(const std::string& why) {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    asio::error_code ignored;
    socket_.close(ignored);
    idle_.cancel();
    queue_.clear();
    for (auto& [id, p] : pending_) p.channel->try_send(asio::error_code{}, std::unexpected(other(why)));
    pending_.clear();
  }

 private:
  enum class State { New, Connecting, Open, Closed };
  struct Pending {
    std::shared_ptr<ResultChannel> channel;
    Wire query;  // as sent, for matching the answer's question
    std::uint16_t original_id;
  };

  static asio::awaitable<void> run(std::shared_ptr<TcpConnection> self, Clock::time_point deadline) {
    asio::steady_timer timer(self->strand_, deadline);
    auto [order, connect_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            self->socket_.async_connect(self->server_, asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (self->state_ == State::Closed) co_return;
    if (order[0] == 1) {
      self->fail_all(TransportError{TransportError::Kind::Timeout, "tcp connect timed out"});
      co_return;
    }
    if (connect_ec) {
      self->fail_all(other("tcp connect: " + connect_ec.message()));
      co_return;
    }
    asio::error_code ignored;
    self->socket_.set_option(tcp::no_delay(true), ignored);
    self->state_ = State::Open;
    if (!self->queue_.empty()) self->start_writer();
    co_await self->read_loop();
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    for (;;) {
      std::uint8_t len_bytes[2];
      auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(len_bytes), asio::experimental::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
      std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
      Wire answer(len);
      auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(answer), asio::experimental::as_tuple(asio::use_awaitable));
      (void)n2;
      if (ec2) break;
      deliver(std::move(answer));
    }
    close("connection closed by name server");
  }

  void deliver(Wire answer) {
    auto it = pending_.find(message_id(answer));
    // Unknown ids and foreign questions are dropped; the query waits on.
    if (it == pending_.end() || !answer_matches(it->second.query, answer)) return;
    set_message_id(answer, it->second.original_id);
    it->second.channel->try_send(asio::error_code{}, std::move(answer));
    pending_.erase(it);
    arm_idle();
  }

  void start_writer() {
    writing_ = true;
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<TcpConnection> self) {
    while (!self->queue_.empty() && self->state_ == State::Open) {
      auto frame = self->queue_.front();
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(*frame), asio::experimental::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        self->close("tcp write: " + ec.message());
        break;
      }
      if (!self->queue_.empty()) self->queue_.pop_front();
    }
    self->writing_ = false;
  }

  void fail_all(TransportError error) {
    state_ = State::Closed;
    asio::error_code ignored;
    socket_.close(ignored);
    idle_.cancel();
    queue_.clear();
    for (auto& [id, p] : pending_) p.channel->try_send(asio::error_code{}, std::unexpected(error));
    pending_.clear();
  }

  void arm_idle() {
    if (!pending_.empty() || state_ == State::Closed) return;
    idle_.expires_after(kIdleTimeout);
    idle_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec && self->pending_.empty()) self->close("idle");
    });
  }

  Strand strand_;
  tcp::endpoint server_;
  tcp::socket socket_;
  asio::steady_timer idle_;
  State state_ = State::New;
  bool writing_ = false;
  std::unordered_map<std::uint16_t, Pending> pending_;
  std::deque<std::shared_ptr<Wire>> queue_;
};

class TcpTransport final : public Transport {
 public:
  TcpTransport(asio::any_io_executor ex, const NameServer& server)
      : ex_(ex), strand_(asio::make_strand(ex)), server_(server.address, server.port) {}

  // Nothing is posted from here: the runtime may already be going away. An
  // open connection ends at its idle timeout or with the runtime.
  ~TcpTransport() override = default;

  asio::awaitable<Result> exchange(Wire query, Clock::time_point deadline) override {
    co_return co_await asio::co_spawn(asio::make_strand(ex_), do_exchange(std::move(query), deadline),
                                      asio::use_awaitable);
  }

  void close() override {
    asio::post(strand_, [conn = conn_holder_]() {
      if (auto c = conn->lock()) c->close("connection closed");
    });
  }

 private:
  asio::awaitable<Result> do_exchange(Wire query, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto channel = std::make_shared<ResultChannel>(ex, 1);

    // Hand the query to the connection on the strand.
    auto [conn, id] = co_await asio::co_spawn(
        strand_,
        [this, &query, &channel, deadline]() -> asio::awaitable<std::pair<std::shared_ptr<TcpConnection>, std::uint16_t>> {
          if (!conn_ || conn_->closed()) {
            conn_ = std::make_shared<TcpConnection>(strand_, server_);
            *conn_holder_ = conn_;
          }
          auto c = conn_;
          auto used = c->submit(std::move(query), channel, deadline);
          co_return std::pair{c, used};
        },
        asio::use_awaitable);

    // However this wait ends (answer, deadline, or the caller abandoning
    // it), the connection must not keep waiting for this query.
    struct Forget {
      Strand strand;
      std::shared_ptr<TcpConnection> conn;
      std::uint16_t id;
      std::shared_ptr<ResultChannel> channel;
      ~Forget() {
        asio::post(strand, [c = conn, i = id, ch = channel]() { c->forget(i, ch); });
      }
    } forget{strand_, conn, id, channel};

    asio::steady_timer timer(ex, deadline);
    auto [order, recv_ec, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            channel->async_receive(asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (order[0] == 0 && !recv_ec) co_return std::move(result);
    co_return std::unexpected(TransportError{TransportError::Kind::Timeout, "request timed out"});
  }

  asio::any_io_executor ex_;
  Strand strand_;
  tcp::endpoint server_;
  std::shared_ptr<TcpConnection> conn_;  // touched only on the strand
  // What close() reaches from any thread without touching conn_.
  std::shared_ptr<std::weak_ptr<TcpConnection>> conn_holder_ = std::make_shared<std::weak_ptr<TcpConnection>>();
};

}  // namespace

std::shared_ptr<Transport> make_tcp_transport(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<TcpTransport>(std::move(ex), server);
}

}  // namespace tarndns::resolver
