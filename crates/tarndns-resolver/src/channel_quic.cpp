// DNS over QUIC (RFC 9250): one QUIC connection per name server, kept and
// reused, each query on its own bidirectional stream with message id 0 (the
// caller's id is put back in the answer). The connection is closed after a
// quiet spell and opened again on demand; a connection that breaks under
// queries sends them once more over a fresh one.

#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "endpoint.hpp"
#include "quic_connection.hpp"
#include "strand_exchange.hpp"

namespace tarndns::resolver {
namespace {

using Kind = ChannelError::Kind;
using Result = std::expected<Wire, ChannelError>;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// One exchange waiting for its answer, found by its token while its stream is open.
struct Pending : Waiting {
  using Waiting::Waiting;
  std::uint64_t token = 0;
  Clock::time_point sent_at;
};

Clock::time_point to_time_point(quic::Timestamp ts) {
  if (ts == UINT64_MAX) return Clock::now() + std::chrono::hours(24);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// A QUIC connection with its socket and timer.
struct Link final : quic::Connection::Events {
  explicit Link(asio::any_io_executor ex) : socket(ex), timer(ex) {}
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  std::unique_ptr<quic::Connection> quic;
  std::unordered_map<std::uint64_t, Pending*> waiting;
  Clock::time_point quiet_since = Clock::now();
  Clock::time_point last_heard{};  // last datagram from the server
  bool dead = false;

  void on_answer(std::uint64_t token, Result answer) override {
    auto it = waiting.find(token);
    if (it == waiting.end()) return;
    Pending* p = it->second;
    waiting.erase(it);
    const bool retry = !answer && answer.error().kind == Kind::Other && quic->broke_after_handshake();
    p->finish(std::move(answer), retry);
  }
};

class QuicChannel final : public StrandExchange<QuicChannel> {
 public:
  QuicChannel(asio::any_io_executor ex, NameServer server)
      : StrandExchange(std::move(ex), std::move(server)) {}

 private:
  friend class StrandExchange<QuicChannel>;
  using Pending = ::tarndns::resolver::Pending;
  static constexpr bool kIdZeroOnWire = true;

  void submit(Link& link, Pending& pending, const Wire& query) {
    pending.token = ++next_token_;
    pending.sent_at = Clock::now();
    link.waiting.emplace(pending.token, &pending);
    link.quic->submit(pending.token, query);
    pump(link);
  }

  void forget(Link& link, Pending& pending, Clock::time_point deadline) {
    if (link.waiting.erase(pending.token) > 0 && !link.dead) {
      link.quic->abandon(pending.token);
      pump(link);
    }
    // Nothing at all came back: the server may have lost the connection
    // (restarted without it); the next query starts a fresh one.
    // A caller that gave up early (cancelled) says nothing about the server.
    if (!pending.done && !link.dead && Clock::now() >= deadline && link.last_heard < pending.sent_at)
      bury(link);
  }

  void shut() {
    if (auto link = link_) {
      std::vector<Wire> out;
      link->quic->close(out, quic::now_ts());
      send(*link, out);
      bury(*link);
    }
  }

  std::expected<std::shared_ptr<Link>, ChannelError> current_connection() {
    if (link_ && !link_->dead) return link_;
    if (!trust_) {
      auto loaded = quic::Trust::load();
      if (!loaded) return std::unexpected(loaded.error());
      trust_ = std::move(*loaded);
    }
    auto link = std::make_shared<Link>(strand_);
    const asio::ip::udp::endpoint remote(server_.address, server_.port);
    asio::error_code ec;
    link->socket.open(remote.protocol(), ec);
    if (!ec) link->socket.connect(remote, ec);
    if (ec)
      return std::unexpected(ChannelError{
          Kind::Other, fmt::format("connection to {} failed: {}", endpoint_text(server_), ec.message())});
    const auto local = link->socket.local_endpoint(ec);
    if (ec)
      return std::unexpected(
          ChannelError{Kind::Other, fmt::format("local address unknown: {}", ec.message())});
    auto conn = quic::Connection::make(server_, trust_, local.data(), static_cast<socklen_t>(local.size()),
                                       remote.data(), static_cast<socklen_t>(remote.size()), *link);
    if (!conn) return std::unexpected(conn.error());
    link->quic = std::move(*conn);
    link_ = link;
    auto self = shared_from_this();
    asio::co_spawn(strand_, read_loop(self, link), asio::detached);
    asio::co_spawn(strand_, timer_loop(self, link), asio::detached);
    return link;
  }

  void send(Link& link, const std::vector<Wire>& datagrams) {
    for (const auto& d : datagrams) {
      asio::error_code ec;
      link.socket.send(asio::buffer(d), 0, ec);  // a lost datagram is QUIC's to resend
    }
  }

  // Sends whatever the connection has ready and re-arms its timer.
  void pump(Link& link) {
    if (link.dead) return;
    std::vector<Wire> out;
    link.quic->flush(out, quic::now_ts());
    send(link, out);
    if (link.quic->active() > 0) link.quiet_since = Clock::now();
    if (link.quic->over()) {
      bury(link);
      return;
    }
    link.timer.cancel();
  }

  void bury(Link& link) {
    if (link.dead) return;
    link.dead = true;
    if (!link.quic->over()) link.quic->abort({Kind::Other, "connection closed"});
    asio::error_code ignored;
    link.socket.close(ignored);
    link.timer.cancel();
    if (link_.get() == &link) link_.reset();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<QuicChannel> self, std::shared_ptr<Link> link) {
    std::vector<std::uint8_t> buf(65536);
    while (!link->dead) {
      auto [ec, n] = co_await link->socket.async_receive(asio::buffer(buf), use_tuple);
      if (link->dead) co_return;
      if (ec) {
        link->quic->abort({Kind::Other, fmt::format("connection to {} failed: {}",
                                                    endpoint_text(self->server_), ec.message())});
        self->bury(*link);
        co_return;
      }
      link->last_heard = Clock::now();
      link->quic->receive(std::span(buf.data(), n), quic::now_ts());
      self->pump(*link);
    }
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<QuicChannel> self, std::shared_ptr<Link> link) {
    while (!link->dead) {
      auto wake = to_time_point(link->quic->expiry());
      const bool idle = link->quic->handshake_done() && link->quic->active() == 0;
      if (idle) wake = std::min(wake, link->quiet_since + kIdleTimeout);
      link->timer.expires_at(wake);
      auto [ec] = co_await link->timer.async_wait(use_tuple);
      if (link->dead) co_return;
      if (ec) continue;  // re-armed
      if (link->quic->handshake_done() && link->quic->active() == 0 &&
          Clock::now() >= link->quiet_since + kIdleTimeout) {
        std::vector<Wire> out;
        link->quic->close(out, quic::now_ts());
        self->send(*link, out);
        self->bury(*link);
        co_return;
      }
      if (Clock::now() >= to_time_point(link->quic->expiry())) link->quic->on_expiry(quic::now_ts());
      self->pump(*link);
    }
  }

  std::shared_ptr<quic::Trust> trust_;
  std::shared_ptr<Link> link_;
  std::uint64_t next_token_ = 0;
};

}  // namespace

std::shared_ptr<Channel> make_quic_channel(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<QuicChannel>(std::move(ex), server);
}

}  // namespace tarndns::resolver
