// One accept loop per TCP listener; one task per connection, which serves
// its length-prefixed queries one after another until the client closes, an
// idle timeout passes or the server stops.

#include <array>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "listeners.hpp"
#include "tarndns/dns/framing.hpp"
#include "response_log.hpp"
#include "serve.hpp"
#include "tarndns/core/log.hpp"

namespace tarndns::server {

namespace {

using namespace asio::experimental::awaitable_operators;
namespace log = core::log;

// Writes one framed response. A client that stops reading gets the same
// time as an idle one, so it cannot hold its connection open for ever.
class TcpResponseWriter final : public ResponseWriter {
 public:
  // Holds references to the socket and timer owned by serve_connection, so it must not outlive
  // that frame. The timer is the same one the reads use, but reads and writes of a connection take
  // turns, so they never wait on it at once.
  TcpResponseWriter(asio::ip::tcp::socket& socket, asio::steady_timer& timer,
                    std::chrono::milliseconds timeout)
      : socket_(socket), timer_(timer), timeout_(timeout) {}
  asio::awaitable<bool> write(std::span<const std::uint8_t> wire) override {
    // A message too long to be framed is refused without touching the socket; send then reports
    // SERVFAIL.
    if (wire.size() > dns::kMaxFramedSize) co_return false;
    const auto prefix = dns::length_prefix(wire.size());
    // The prefix and body are gathered into one buffer sequence, so the whole frame goes out in a
    // single async_write.
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(prefix),
                                                       asio::buffer(wire.data(), wire.size())};
    auto send = [&]() -> asio::awaitable<bool> {
      std::error_code ec;
      co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    };
    timer_.expires_after(timeout_);
    std::error_code ec;
    // The || operator cancels whichever side is still pending once the other completes. Index 0
    // means the write finished first and index 1 means the timer did. The timer's error is
    // redirected so its cancellation does not throw.
    auto outcome = co_await (send() || timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    // Success requires that the write won the race and reported no error; a timeout or a failed
    // write falls through and closes the socket.
    if (outcome.index() == 0 && std::get<0>(outcome)) co_return true;
    socket_.close(ec);  // a half-written frame leaves the stream unusable
    co_return false;
  }

 private:
  asio::ip::tcp::socket& socket_;
  asio::steady_timer& timer_;
  std::chrono::milliseconds timeout_;
};

// Reads one framed message into `body`; false at end of stream, on error
// or when `timer` expires first.
asio::awaitable<bool> read_framed(asio::ip::tcp::socket& socket, asio::steady_timer& timer,
                                  std::vector<std::uint8_t>& body) {
  auto read = [&]() -> asio::awaitable<bool> {
    std::array<std::uint8_t, 2> prefix{};
    std::error_code ec;
    co_await asio::async_read(socket, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // announced_length decodes the two prefix bytes. The vector is reused across a connection's
    // queries. A zero length reads nothing and hands admit an empty message, which it drops as
    // headerless.
    body.resize(dns::announced_length(prefix));
    co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  std::error_code ec;
  // The caller has already armed the timer, so the read races the idle deadline.
  auto outcome = co_await (read() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  // A timeout returns false just as end of stream does, so it closes the connection the same way.
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> state, asio::ip::tcp::socket socket,
                                       std::chrono::milliseconds idle_timeout) {
  std::error_code ec;
  // A peer that is already gone has no endpoint, so the connection ends without reading.
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  // One timer per connection is shared by read_framed and the writer, so both the idle limit and
  // the write limit are idle_timeout.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TcpResponseWriter writer(socket, timer, idle_timeout);
  std::vector<std::uint8_t> body;
  // The writer closes the socket after a failed or timed-out write, which ends the loop before the
  // next read.
  while (socket.is_open()) {
    // The timer is rearmed before every read, so the limit counts from the end of the last
    // response. With 10 s, a client sending a query every 9 s keeps its connection.
    timer.expires_after(idle_timeout);
    if (!co_await read_framed(socket, timer, body)) break;
    // admit is synchronous and serve_admitted is awaited here, so queries on one connection are
    // served strictly one at a time and body is free for the next read.
    auto admitted = admit(*state, body, Via::Tcp, peer.address(), peer.port());
    if (admitted) co_await serve_admitted(*state, *admitted, writer);
  }
  // Errors are ignored, since the peer may already have reset the connection.
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void start_connection(const std::shared_ptr<Server::State>& state, asio::ip::tcp::socket socket,
                      std::chrono::milliseconds idle_timeout) {
  // Each connection gets its own strand over the executor chosen by connection_executor, plus its
  // own cancellation signal registered as a stopper, so Server::stop can end it.
  auto strand = asio::make_strand(socket.get_executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  const std::uint64_t key = state->add_stopper([strand, signal] {
    // The signal is emitted on the connection's strand, where the coroutine and its operations
    // run, because an asio cancellation signal must not be emitted concurrently with them.
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  // Counted before the spawn and decremented only in the completion handler, so over_client_limit
  // counts a connection from accept until its coroutine ends.
  state->tcp_clients.fetch_add(1, std::memory_order_relaxed);
  asio::co_spawn(strand, serve_connection(state, std::move(socket), idle_timeout),
                 asio::bind_cancellation_slot(signal->slot(), [state, key, signal](std::exception_ptr) {
                   // A connection that fails ends alone; the listener serves on.
                   state->tcp_clients.fetch_sub(1, std::memory_order_relaxed);
                   // When the server was already stopped, add_stopper returned 0, which matches no
                   // entry.
                   state->remove_stopper(key);
                 }));
}

// Only resource-exhaustion errors get a name; any other error yields an empty name, which
// log_accept_failure treats as nothing to report.
std::string_view errno_name(const std::error_code& ec) {
  if (ec == asio::error::no_descriptors) return "EMFILE";
  if (ec == std::error_code(ENFILE, std::system_category())) return "ENFILE";
  if (ec == asio::error::no_buffer_space) return "ENOBUFS";
  if (ec == asio::error::no_memory) return "ENOMEM";
  return "";
}

// Out of descriptors or memory at accept: said once a second, with the
// number of failures held back, so the operator learns why clients hang.
void log_accept_failure(Server::State& state, const std::error_code& ec, const std::string& local) {
  // The filter is checked before the rate limit, so a disabled WARN level does not use up the
  // limit's allowance.
  if (!log::enabled(log::Level::Warn, kLogTarget)) return;
  const std::string_view name = errno_name(ec);
  if (name.empty()) return;  // a client that left before its accept is nothing to report
  if (const auto suppressed = state.accept_failed.admit())
    log::emit(log::Level::Warn, kLogTarget, "tcp accept failed; pausing",
              {log::display("listener", local), log::display("errno", std::string(name)),
               log::text("error", ec.message()), log::display("suppressed", std::to_string(*suppressed))});
}

// At the client bound the newest connection, the one just accepted, is
// closed before it holds anything else.
bool over_client_limit(Server::State& state, asio::ip::tcp::socket& socket) {
  const std::size_t limit = state.tcp_client_limit.load(std::memory_order_relaxed);
  // With a limit of 100 and 100 connections open, this socket is closed; with 99 open, it is
  // admitted.
  if (state.tcp_clients.load(std::memory_order_relaxed) < limit) return false;
  std::error_code ignored;
  socket.close(ignored);
  if (log::enabled(log::Level::Warn, kLogTarget))
    if (const auto suppressed = state.tcp_clients_full.admit())
      log::emit(log::Level::Warn, kLogTarget, "tcp client limit reached; new connection closed",
                {log::display("limit", std::to_string(limit)),
                 log::display("suppressed", std::to_string(*suppressed))});
  return true;
}

// Errors that leave the listener usable once the moment has passed.
bool transient(const std::error_code& ec) {
  // These are accept failures that leave the listening socket usable: a client that left, an
  // interrupted call, exhausted descriptors, buffers or memory, and EPROTO or EPERM, which accept
  // can report for a single incoming connection.
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::interrupted || ec == asio::error::would_block ||
         ec == std::error_code(ENFILE, std::system_category()) ||
         ec == std::error_code(EPROTO, std::system_category()) ||
         ec == std::error_code(EPERM, std::system_category());
}

asio::awaitable<std::optional<std::string>> accept_connections(std::shared_ptr<Server::State> state,
                                                               asio::ip::tcp::acceptor acceptor,
                                                               std::chrono::milliseconds idle_timeout,
                                                               std::string local) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    std::error_code ec;
    // The socket is created on the next worker's executor in turn, so its I/O runs there rather
    // than on the listener's strand.
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(
        state->connection_executor(), asio::redirect_error(asio::use_awaitable, ec));
    // operation_aborted comes from the stopper's cancellation and counts as a normal end with no
    // error.
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec) {
      // Any other error ends this listener with a message, which listener_ended keeps as the
      // server's error if it is the first.
      if (!transient(ec)) co_return "tcp accept on " + local + " failed: " + ec.message();
      log_accept_failure(*state, ec, local);
      // Out of descriptors or memory: give the open connections a moment.
      pause.expires_after(std::chrono::milliseconds(50));
      // The pause also sees the stopper's cancellation, so a stop during a pause ends the loop
      // normally.
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return std::nullopt;
      continue;
    }
    // A rejected socket is already closed, so the loop goes straight back to accepting.
    if (over_client_limit(*state, socket)) continue;
    start_connection(state, std::move(socket), idle_timeout);
  }
}

// When cancellation surfaces as a thrown operation_aborted rather than a returned code, it still
// counts as a normal end. Other exceptions reach the completion handler, which treats them as
// abnormal.
asio::awaitable<std::optional<std::string>> accept_loop(std::shared_ptr<Server::State> state,
                                                        asio::ip::tcp::acceptor acceptor,
                                                        std::chrono::milliseconds idle_timeout,
                                                        std::string local) {
  try {
    co_return co_await accept_connections(state, std::move(acceptor), idle_timeout, std::move(local));
  } catch (const std::system_error& error) {
    if (error.code() == asio::error::operation_aborted) co_return std::nullopt;
    throw;
  }
}

}  // namespace

void start_tcp_listener(const std::shared_ptr<Server::State>& state, asio::ip::tcp::acceptor acceptor,
                        std::chrono::milliseconds idle_timeout) {
  std::error_code ec;
  const auto local_endpoint = acceptor.local_endpoint(ec);
  // When the local endpoint cannot be read, log and error texts name it only as "tcp listener".
  const std::string local =
      ec ? std::string("tcp listener") : endpoint_text(local_endpoint.address(), local_endpoint.port());
  auto strand = asio::make_strand(state->executor);
  auto signal = std::make_shared<asio::cancellation_signal>();

  // The start is counted before the spawn, so finished cannot turn true between registration and
  // the task's first step.
  state->listener_started();
  // The stopper posts a terminal cancellation to the listener's strand, which aborts the pending
  // accept or pause.
  const std::uint64_t key = state->add_stopper([strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(strand, accept_loop(state, std::move(acceptor), idle_timeout, local),
                 asio::bind_cancellation_slot(
                     signal->slot(), [state, key, signal, local](std::exception_ptr exception,
                                                                 std::optional<std::string> error) {
                       // The stopper is removed first, so a later stop does not post to a task
                       // that has ended.
                       state->remove_stopper(key);
                       if (exception) {
                         // An escaped exception marks the end as abnormal, which makes finished
                         // true at once even while other listeners still run.
                         state->listener_ended("tcp listener on " + local + " ended abnormally", true);
                         return;
                       }
                       // A normal end: error is empty after a stop, or holds the text of a
                       // non-transient accept failure.
                       state->listener_ended(std::move(error), false);
                     }));
}

}  // namespace tarndns::server
