// DNS over HTTPS (RFC 8484) over HTTP/2: one TLS connection per name server
// (ALPN "h2" required), each query a POST of application/dns-message to
// /dns-query on its own stream. Queries go out with message id 0, as the
// RFC asks for cache friendliness; the caller's id is put back in the answer.
// A GOAWAY, a refused stream or a dropped connection sends the query once
// more over a fresh connection.

#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "h2_session.hpp"
#include "pipelined_connection.hpp"
#include "tarndns/dns/framing.hpp"
#include "strand_exchange.hpp"
#include "tls_client.hpp"

namespace tarndns::resolver {
namespace {

using Kind = ChannelError::Kind;
constexpr std::string_view kContentType = "application/dns-message";
constexpr std::uint32_t kRefusedStream = 7;

std::string lower_media_type(std::string_view v) {
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Pending : Waiting {
  using Waiting::Waiting;
  std::int32_t stream_id = 0;
};

class HttpsChannel;

// Exchanges in flight by stream id.
struct Connection final : PipelinedConnection<Connection, std::int32_t, Pending>, h2::Session::Events {
  using PipelinedConnection::PipelinedConnection;
  ~Connection() override { session.reset(); }  // before the maps its callbacks use
  bool draining = false;                       // GOAWAY seen: no new streams here
  std::unique_ptr<tls::Stream> stream;
  std::unique_ptr<h2::Session> session;
  std::vector<std::pair<Pending*, Wire>> queued;  // waiting for the handshake

  // Whatever the session has ready (requests, acknowledgements, window
  // updates) goes out in one write.
  std::optional<ChannelError> fill(std::vector<std::uint8_t>& out) {
    if (!session->drain(out))
      return ChannelError{Kind::Protocol, session->error(), FailureCause::TransportProtocol};
    return std::nullopt;
  }
  bool drained() const noexcept { return draining; }
  void drop_unsent(std::vector<Pending*>& out) {
    for (auto& [p, q] : queued) out.push_back(p);
    queued.clear();
  }
  void close_socket() {
    if (stream) stream->close_keeping_session();
  }

  void on_stream_closed(std::int32_t id, h2::Response response, std::uint32_t error_code) override {
    auto it = inflight.find(id);
    if (it == inflight.end()) return;
    Pending* p = it->second;
    inflight.erase(it);
    exchange_done();
    if (error_code == kRefusedStream) {
      p->finish(std::unexpected(ChannelError{Kind::Other, fmt::format("{} refused the stream", endpoint)}),
                true);
    } else if (error_code != 0) {
      p->finish(std::unexpected(ChannelError{
          Kind::Protocol, fmt::format("HTTP/2 stream reset by {} (error code {})", endpoint, error_code),
          FailureCause::StreamReset}));
    } else if (response.status != 200) {
      p->finish(std::unexpected(ChannelError{Kind::Protocol,
                                             fmt::format("HTTP status {} from {}", response.status, endpoint),
                                             FailureCause::HttpStatus}));
    } else if (lower_media_type(response.content_type) != kContentType) {
      p->finish(std::unexpected(ChannelError{
          Kind::Protocol, fmt::format("wrong content type '{}' from {}", response.content_type, endpoint),
          FailureCause::MalformedAnswer}));
    } else if (response.oversized) {
      p->finish(std::unexpected(ChannelError{
          Kind::Protocol, fmt::format("oversized answer from {}: more than {} bytes", endpoint, h2::kMaxBody),
          FailureCause::MalformedAnswer}));
    } else if (response.body.size() < dns::kHeaderSize) {
      p->finish(std::unexpected(
          ChannelError{Kind::Protocol,
                       fmt::format("malformed answer from {}: {} bytes, shorter than a DNS header", endpoint,
                                   response.body.size()),
                       FailureCause::MalformedAnswer}));
    } else {
      p->finish(std::move(response.body));
    }
  }

  void on_goaway(std::int32_t) override { draining = true; }
};

class HttpsChannel final : public StrandExchange<HttpsChannel> {
 public:
  HttpsChannel(asio::any_io_executor ex, NameServer server)
      : StrandExchange(std::move(ex), std::move(server)) {
    // An IPv6 literal as the TLS name goes in brackets, as in a URL.
    const bool v6 = server_.tls_name.find(':') != std::string::npos;
    const std::string host = v6 ? fmt::format("[{}]", server_.tls_name) : server_.tls_name;
    authority_ = server_.port == 443 ? host : fmt::format("{}:{}", host, server_.port);
  }

 private:
  friend class StrandExchange<HttpsChannel>;
  using Pending = ::tarndns::resolver::Pending;
  static constexpr bool kIdZeroOnWire = true;

  void shut() {
    if (conn_) conn_->fail_all({Kind::Other, "transport closed"}, false);
    conn_.reset();
  }

  std::expected<std::shared_ptr<Connection>, ChannelError> current_connection() {
    if (conn_ && conn_->state != Connection::State::Dead && !conn_->draining) return conn_;
    if (!context_) {
      auto made = tls::ClientContext::make("h2");
      if (!made) return std::unexpected(made.error());
      context_ = std::move(*made);
    }
    conn_ = std::make_shared<Connection>(strand_, endpoint_text(server_));
    asio::co_spawn(strand_, open(shared_from_this(), conn_), asio::detached);
    // The opening starts here, on the strand: one that fails before its
    // first wait (no name to check) has ended the connection already.
    if (conn_->state == Connection::State::Dead) return std::unexpected(*conn_->ended_by);
    return conn_;
  }

  void submit(Connection& conn, Pending& pending, const Wire& query) {
    pending.stream_id = 0;
    if (conn.state == Connection::State::Connecting) {
      conn.queued.emplace_back(&pending, query);
      return;
    }
    start_stream(conn, pending, query);
  }

  void start_stream(Connection& conn, Pending& pending, Wire query) {
    const std::int32_t id =
        conn.session->submit_post(authority_, "/dns-query", kContentType, std::move(query));
    if (id <= 0) {
      // Stream ids used up or the session is shutting down: a new connection takes it.
      conn.draining = true;
      pending.finish(std::unexpected(ChannelError{Kind::Other, "HTTP/2 connection cannot take more streams"}),
                     true);
      return;
    }
    pending.stream_id = id;
    conn.inflight.emplace(id, &pending);
    conn.wake_writer();
  }

  static void forget(Connection& conn, Pending& pending, Clock::time_point /*deadline*/) {
    std::erase_if(conn.queued, [&](const auto& q) { return q.first == &pending; });
    if (pending.stream_id <= 0) return;
    auto it = conn.inflight.find(pending.stream_id);
    if (it != conn.inflight.end() && it->second == &pending) {
      conn.inflight.erase(it);
      if (conn.session && conn.ready()) {
        conn.session->cancel(pending.stream_id);
        conn.wake_writer();
      }
    }
  }

  static asio::awaitable<void> open(std::shared_ptr<HttpsChannel> self, std::shared_ptr<Connection> conn) {
    auto stream =
        co_await tls::connect(self->strand_, *self->context_, self->server_, Clock::now() + kConnectTimeout);
    if (conn->state == Connection::State::Dead) co_return;
    if (!stream) {
      conn->fail_all(stream.error(), false);
      co_return;
    }
    conn->session = h2::Session::make(*conn);
    if (!conn->session) {
      conn->fail_all({Kind::Other, "cannot start an HTTP/2 session"}, false);
      co_return;
    }
    conn->stream = std::move(*stream);
    conn->state = Connection::State::Ready;
    auto queued = std::move(conn->queued);
    conn->queued.clear();
    for (auto& [p, q] : queued) self->start_stream(*conn, *p, std::move(q));
    asio::co_spawn(self->strand_, read_loop(self, conn), asio::detached);
    co_await conn->run_writer(
        [&conn](const std::vector<std::uint8_t>& bytes) { return conn->stream->write(asio::buffer(bytes)); });
  }

  // `self` is held: the exchanges it answers belong to the channel.
  static asio::awaitable<void> read_loop(std::shared_ptr<HttpsChannel> self,
                                         std::shared_ptr<Connection> conn) {
    (void)self;
    std::vector<std::uint8_t> buf(16384);
    while (conn->ready()) {
      auto [ec, n] = co_await conn->stream->read_some(asio::buffer(buf));
      if (!conn->ready()) co_return;
      if (ec) {
        conn->fail_all(read_failure(ec, conn->endpoint), true);
        co_return;
      }
      if (!conn->session->receive(std::span(buf.data(), n))) {
        conn->fail_all({Kind::Protocol, conn->session->error(), FailureCause::TransportProtocol}, false);
        co_return;
      }
      // Acknowledgements and window updates to send.
      if (conn->session->wants_write()) conn->wake_writer();
    }
  }

  std::string authority_;
  std::shared_ptr<tls::ClientContext> context_;
  std::shared_ptr<Connection> conn_;
};

}  // namespace

std::shared_ptr<Channel> make_https_channel(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<HttpsChannel>(std::move(ex), server);
}

}  // namespace tarndns::resolver
