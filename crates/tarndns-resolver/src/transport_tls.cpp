// DNS over TLS (RFC 7858): one persistent connection per name server,
// queries pipelined with the 2-byte length framing and answers matched by
// message id. Ids are rewritten on the wire when two concurrent callers
// chose the same one, and restored in the answer. The connection is closed
// after a quiet spell and opened again (resuming the TLS session) on demand.

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "strand_exchange.hpp"
#include "tls_client.hpp"

namespace tarndns::resolver {
namespace {

using Kind = TransportError::Kind;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kIdleTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxAbandoned = 4096;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint16_t wire_id(const Wire& m) { return be16(m.data()); }

// One exchange waiting for its answer, found by its wire id while the
// connection holds it.
struct Pending : tls::Waiting {
  using Waiting::Waiting;
  Wire frame;  // length prefix + query with the wire id
  std::uint16_t id = 0;
};

struct Connection {
  explicit Connection(asio::any_io_executor ex) : writer_wake(ex) {}
  enum class State { Connecting, Ready, Dead } state = State::Connecting;
  std::unique_ptr<tls::Stream> stream;
  std::unordered_map<std::uint16_t, Pending*> inflight;  // by wire id
  std::deque<std::uint16_t> outbox;                      // ids not yet written, in order
  // Ids of queries whose callers gave up: not reused while their late answer
  // may still arrive, so it cannot be taken for another query's.
  std::unordered_set<std::uint16_t> abandoned;
  asio::steady_timer writer_wake;
};

class TlsTransport final : public tls::StrandExchange<TlsTransport> {
 public:
  TlsTransport(asio::any_io_executor ex, NameServer server) : StrandExchange(std::move(ex), std::move(server)) {}

 private:
  friend class tls::StrandExchange<TlsTransport>;
  using Pending = ::tarndns::resolver::Pending;
  static constexpr bool kIdZeroOnWire = false;  // the caller's id, rewritten only on a clash

  void shut() {
    if (conn_) fail_all(*conn_, {Kind::Other, "transport closed"}, false);
    conn_.reset();
  }

  std::expected<std::shared_ptr<Connection>, TransportError> current_connection() {
    if (conn_ && conn_->state != Connection::State::Dead) return conn_;
    if (!context_) {
      auto made = tls::ClientContext::make("");
      if (!made) return std::unexpected(made.error());
      context_ = std::move(*made);
    }
    conn_ = std::make_shared<Connection>(strand_);
    asio::co_spawn(strand_, open(shared_from_this(), conn_), asio::detached);
    return conn_;
  }

  void submit(Connection& conn, Pending& pending, const Wire& query) {
    std::uint16_t id = wire_id(query);
    while (conn.inflight.contains(id) || conn.abandoned.contains(id))
      RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    pending.id = id;
    pending.frame.clear();
    pending.frame.reserve(query.size() + 2);
    pending.frame.push_back(static_cast<std::uint8_t>(query.size() >> 8));
    pending.frame.push_back(static_cast<std::uint8_t>(query.size() & 0xff));
    pending.frame.insert(pending.frame.end(), query.begin(), query.end());
    pending.frame[2] = static_cast<std::uint8_t>(id >> 8);
    pending.frame[3] = static_cast<std::uint8_t>(id & 0xff);
    conn.inflight.emplace(id, &pending);
    conn.outbox.push_back(id);
    conn.writer_wake.cancel();
  }

  static void forget(Connection& conn, Pending& pending, Clock::time_point /*deadline*/) {
    auto it = conn.inflight.find(pending.id);
    if (it == conn.inflight.end() || it->second != &pending) return;
    conn.inflight.erase(it);
    if (conn.abandoned.size() >= kMaxAbandoned) conn.abandoned.clear();
    conn.abandoned.insert(pending.id);
  }

  void fail_all(Connection& conn, const TransportError& error, bool retryable) {
    conn.state = Connection::State::Dead;
    auto inflight = std::move(conn.inflight);
    conn.inflight.clear();
    conn.outbox.clear();
    for (auto& [id, pending] : inflight) pending->finish(std::unexpected(error), retryable);
    if (conn.stream) tls::close_keeping_session(*conn.stream);
    conn.writer_wake.cancel();
    if (conn_.get() == &conn) conn_.reset();
  }

  static asio::awaitable<void> open(std::shared_ptr<TlsTransport> self, std::shared_ptr<Connection> conn) {
    auto stream = co_await tls::connect(self->strand_, *self->context_, self->server_, Clock::now() + tls::kConnectTimeout);
    if (conn->state == Connection::State::Dead) co_return;  // closed meanwhile
    if (!stream) {
      self->fail_all(*conn, stream.error(), false);
      co_return;
    }
    conn->stream = std::move(*stream);
    conn->state = Connection::State::Ready;
    asio::co_spawn(self->strand_, read_loop(self, conn), asio::detached);
    co_await write_loop(self, conn);
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<TlsTransport> self, std::shared_ptr<Connection> conn) {
    std::vector<std::uint8_t> batch;
    while (conn->state == Connection::State::Ready) {
      batch.clear();
      while (!conn->outbox.empty()) {
        auto it = conn->inflight.find(conn->outbox.front());
        conn->outbox.pop_front();
        if (it != conn->inflight.end()) batch.insert(batch.end(), it->second->frame.begin(), it->second->frame.end());
      }
      if (!batch.empty()) {
        auto [ec, n] = co_await asio::async_write(*conn->stream, asio::buffer(batch), use_tuple);
        if (conn->state != Connection::State::Ready) co_return;
        if (ec) {
          self->fail_all(*conn, {Kind::Other, fmt::format("write to {} failed: {}", tls::endpoint_text(self->server_), ec.message())}, true);
          co_return;
        }
        continue;
      }
      const bool idle = conn->inflight.empty();
      conn->writer_wake.expires_after(idle ? std::chrono::steady_clock::duration(kIdleTimeout)
                                           : std::chrono::steady_clock::duration::max() / 2);
      auto [ec] = co_await conn->writer_wake.async_wait(use_tuple);
      if (!ec && idle && conn->inflight.empty() && conn->outbox.empty() &&
          conn->state == Connection::State::Ready) {
        // Quiet for a while: let the connection go; the next query opens a new one.
        self->fail_all(*conn, {Kind::Other, "connection closed while idle"}, true);
        co_return;
      }
    }
  }

  // Answers are taken out of whatever each read brings, several at a time
  // when the server wrote several.
  static asio::awaitable<void> read_loop(std::shared_ptr<TlsTransport> self, std::shared_ptr<Connection> conn) {
    constexpr std::size_t kChunk = 16384;
    std::vector<std::uint8_t> buffer(kChunk);
    std::size_t have = 0;
    while (conn->state == Connection::State::Ready) {
      std::size_t at = 0;
      while (have - at >= 2) {
        const std::size_t length = be16(buffer.data() + at);
        if (have - at - 2 < length) break;
        const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(at + 2);
        at += 2 + length;
        if (length < 12) {
          self->fail_all(*conn,
                         {Kind::Protocol, fmt::format("malformed answer from {}: {} bytes, shorter than a DNS header",
                                                      tls::endpoint_text(self->server_), length)},
                         false);
          co_return;
        }
        self->answer(*conn, Wire(first, first + static_cast<std::ptrdiff_t>(length)));
        if (conn->state != Connection::State::Ready) co_return;
      }
      if (at > 0) {
        std::memmove(buffer.data(), buffer.data() + at, have - at);
        have -= at;
      }
      // Room for the rest of the frame begun, whatever its size.
      std::size_t wanted = have + kChunk;
      if (have >= 2) wanted = std::max<std::size_t>(wanted, 2 + be16(buffer.data()));
      if (buffer.size() < wanted) buffer.resize(wanted);
      auto [ec, n] = co_await conn->stream->async_read_some(asio::buffer(buffer.data() + have, buffer.size() - have),
                                                            use_tuple);
      if (conn->state != Connection::State::Ready) co_return;
      if (ec) {
        self->fail_all(*conn, tls::read_failure(ec, tls::endpoint_text(self->server_)), true);
        co_return;
      }
      have += n;
    }
  }

  void answer(Connection& conn, Wire body) {
    auto it = conn.inflight.find(wire_id(body));
    if (it == conn.inflight.end()) {
      conn.abandoned.erase(wire_id(body));  // late answer to an abandoned query
      return;
    }
    Pending* pending = it->second;
    conn.inflight.erase(it);
    if (conn.inflight.empty()) conn.writer_wake.cancel();  // start the idle count
    pending->finish(std::move(body));
  }

  std::shared_ptr<tls::ClientContext> context_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace

std::shared_ptr<Transport> make_tls_transport(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<TlsTransport>(std::move(ex), server);
}

}  // namespace tarndns::resolver
