// DNS over TCP (RFC 7766) and over TLS (RFC 7858): the same framed
// connection over a plain or a TLS socket. One persistent connection per
// name server, queries pipelined behind the 2-byte length, answers matched
// by message id and question (anything else is dropped and the query waits
// on). Ids are drawn again from the CSPRNG when two concurrent callers chose
// the same one, and restored in the answer. The connection is closed after
// a quiet spell and opened again (resuming the TLS session) on demand.
//
// A frame that cannot be a DNS message leaves the stream out of step with
// its frames: the connection ends there, and the queries still on it go
// once more over a fresh one within their deadlines. So does a query whose
// deadline passes while a frame lies half read (a length prefix that
// promised more than came).

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "message_id.hpp"
#include "pipelined_connection.hpp"
#include "query_wire.hpp"
#include "strand_exchange.hpp"
#include "stream_socket.hpp"
#include "tarndns/dns/framing.hpp"

namespace tarndns::resolver {
namespace {

using Kind = ChannelError::Kind;
// Ids are 16 bits: keep well clear of running out of free ones.
constexpr std::size_t kMaxInFlight = 60000;
constexpr std::size_t kMaxAbandoned = 4096;

// One exchange waiting for its answer, found by its wire id while the
// connection holds it. `query` is the ticket's, with the wire id in place.
struct Pending : Waiting {
  using Waiting::Waiting;
  const Wire* query = nullptr;
  std::uint16_t id = 0;
};

// Exchanges in flight by wire id.
struct Connection final : PipelinedConnection<Connection, std::uint16_t, Pending> {
  using PipelinedConnection::PipelinedConnection;
  std::optional<StreamSocket> socket;
  std::deque<std::uint16_t> outbox;  // ids not yet written, in order
  // Ids of queries whose callers gave up: not reused while their late answer
  // may still arrive, so it cannot be taken for another query's.
  std::unordered_set<std::uint16_t> abandoned;
  dns::FrameReader reader;

  // Every query ready goes out in one write (one TLS record when it fits).
  std::optional<ChannelError> fill(std::vector<std::uint8_t>& out) {
    while (!outbox.empty()) {
      auto it = inflight.find(outbox.front());
      outbox.pop_front();
      if (it != inflight.end()) dns::append_framed(out, *it->second->query);
    }
    return std::nullopt;
  }
  static bool drained() noexcept { return false; }
  // Queries not yet written are in flight too (and may go again).
  void drop_unsent(std::vector<Pending*>&) { outbox.clear(); }
  void close_socket() {
    if (socket) socket->close();
  }
};

class StreamChannel final : public StrandExchange<StreamChannel> {
 public:
  StreamChannel(asio::any_io_executor ex, NameServer server, bool tls)
      : StrandExchange(std::move(ex), std::move(server)), tls_(tls), endpoint_(endpoint_text(server_)) {}

 private:
  friend class StrandExchange<StreamChannel>;
  using Pending = ::tarndns::resolver::Pending;
  static constexpr bool kIdZeroOnWire = false;  // the caller's id, drawn again only on a clash

  void shut() {
    if (conn_) conn_->fail_all({Kind::Other, "transport closed"}, false);
    conn_.reset();
  }

  std::expected<std::shared_ptr<Connection>, ChannelError> current_connection() {
    if (conn_ && conn_->state != Connection::State::Dead) return conn_;
    if (tls_ && !context_) {
      auto made = tls::ClientContext::make("");
      if (!made) return std::unexpected(made.error());
      context_ = std::move(*made);
    }
    conn_ = std::make_shared<Connection>(strand_, endpoint_);
    asio::co_spawn(strand_, open(shared_from_this(), conn_), asio::detached);
    // The opening starts here, on the strand: one that fails before its
    // first wait (no name to check) has ended the connection already.
    if (conn_->state == Connection::State::Dead) return std::unexpected(*conn_->ended_by);
    return conn_;
  }

  void submit(Connection& conn, Pending& pending, Wire& query) {
    if (conn.inflight.size() >= kMaxInFlight) {
      pending.finish(
          std::unexpected(ChannelError{Kind::Other, "too many queries in flight on one connection"}));
      return;
    }
    if (conn.abandoned.size() >= kMaxAbandoned) conn.abandoned.clear();
    std::uint16_t id = message_id(query);
    while (conn.inflight.contains(id) || conn.abandoned.contains(id)) id = ids_.next();
    set_message_id(query, id);
    pending.id = id;
    pending.query = &query;
    conn.inflight.emplace(id, &pending);
    conn.outbox.push_back(id);
    conn.wake_writer();
  }

  void forget(Connection& conn, Pending& pending, Clock::time_point deadline) {
    auto it = conn.inflight.find(pending.id);
    if (it == conn.inflight.end() || it->second != &pending) return;
    conn.inflight.erase(it);
    conn.abandoned.insert(pending.id);
    // Its deadline passed with a frame half read: whatever comes next is
    // read as the rest of it, so the stream is of no more use.
    if (conn.ready() && Clock::now() >= deadline && conn.reader.partial() > 0)
      conn.fail_all(
          {Kind::Protocol, fmt::format("answer from {} cut short: a frame stays incomplete", endpoint_),
           FailureCause::MalformedAnswer},
          true);
  }

  static asio::awaitable<void> open(std::shared_ptr<StreamChannel> self, std::shared_ptr<Connection> conn) {
    auto socket = co_await StreamSocket::connect(self->strand_, self->context_.get(), self->server_,
                                                 Clock::now() + kConnectTimeout);
    if (conn->state == Connection::State::Dead) co_return;  // closed meanwhile
    if (!socket) {
      conn->fail_all(socket.error(), false);
      co_return;
    }
    conn->socket.emplace(std::move(*socket));
    conn->state = Connection::State::Ready;
    asio::co_spawn(self->strand_, read_loop(self, conn), asio::detached);
    co_await conn->run_writer(
        [&conn](const std::vector<std::uint8_t>& bytes) { return conn->socket->write(asio::buffer(bytes)); });
  }

  // Answers are taken out of whatever each read brings, several at a time
  // when the server wrote several.
  static asio::awaitable<void> read_loop(std::shared_ptr<StreamChannel> self,
                                         std::shared_ptr<Connection> conn) {
    auto& reader = conn->reader;
    while (conn->ready()) {
      for (;;) {
        std::span<const std::uint8_t> message;
        const auto status = reader.next(message);
        if (status == dns::FrameReader::Status::NeedMore) break;
        if (status == dns::FrameReader::Status::Malformed) {
          conn->fail_all({Kind::Protocol,
                          fmt::format("malformed answer from {}: {} bytes, shorter than a DNS header",
                                      self->endpoint_, reader.malformed_length()),
                          FailureCause::MalformedAnswer},
                         true);
          co_return;
        }
        self->answer(*conn, message);
        if (!conn->ready()) co_return;
      }
      auto room = reader.space();
      auto [ec, n] = co_await conn->socket->read_some(asio::buffer(room.data(), room.size()));
      if (!conn->ready()) co_return;
      if (ec) {
        conn->fail_all(read_failure(ec, self->endpoint_), true);
        co_return;
      }
      reader.commit(n);
    }
  }

  void answer(Connection& conn, std::span<const std::uint8_t> message) {
    const std::uint16_t id = message_id(message);
    auto it = conn.inflight.find(id);
    if (it == conn.inflight.end()) {
      conn.abandoned.erase(id);  // late answer to an abandoned query
      return;
    }
    if (!answer_matches(*it->second->query, message)) {
      // The id of a query but another question: not its answer; it waits on.
      if (is_readable_response(message)) return;
      // The id of a query but no readable response: the server is not
      // speaking DNS on this stream any more.
      conn.fail_all({Kind::Protocol, fmt::format("malformed answer from {}: no readable question", endpoint_),
                     FailureCause::MalformedAnswer},
                    true);
      return;
    }
    Pending* pending = it->second;
    conn.inflight.erase(it);
    conn.exchange_done();
    pending->finish(Wire(message.begin(), message.end()));
  }

  bool tls_;
  std::string endpoint_;
  std::shared_ptr<tls::ClientContext> context_;
  std::shared_ptr<Connection> conn_;
  MessageIdSource ids_;
};

}  // namespace

std::shared_ptr<Channel> make_tcp_channel(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<StreamChannel>(std::move(ex), server, false);
}

std::shared_ptr<Channel> make_tls_channel(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<StreamChannel>(std::move(ex), server, true);
}

}  // namespace tarndns::resolver
