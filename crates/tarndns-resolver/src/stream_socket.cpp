/*
 * Wraps either a plain TCP socket or a tls::Stream behind one connect, read, write and close.
 * Exactly one of the two pointers is set, by whichever private constructor connect used, and each
 * call checks tls_ first, otherwise using the plain socket. Connecting caps the caller's deadline
 * at kConnectTimeout from now and races the TCP connect against a timer. TLS connects are handed
 * whole to tls::connect, which applies the same cap itself.
 */
#include "stream_socket.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace tarndns::resolver {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

// On the heap, so a moved-from StreamSocket holds two null pointers and close() on it does
// nothing.
StreamSocket::StreamSocket(asio::ip::tcp::socket plain)
    : plain_(std::make_unique<asio::ip::tcp::socket>(std::move(plain))) {}
StreamSocket::StreamSocket(std::unique_ptr<tls::Stream> tls) : tls_(std::move(tls)) {}

asio::awaitable<std::expected<StreamSocket, ChannelError>> StreamSocket::connect(asio::any_io_executor ex,
                                                                                 tls::ClientContext* tls,
                                                                                 const NameServer& server,
                                                                                 Clock::time_point deadline) {
  // A caller deadline further off than kConnectTimeout is cut to kConnectTimeout from now; a
  // nearer one is kept as it is.
  deadline = std::min(deadline, Clock::now() + kConnectTimeout);
  if (tls != nullptr) {
    auto stream = co_await tls::connect(ex, *tls, server, deadline);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return StreamSocket(std::move(*stream));
  }
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, deadline);
  // The || operator runs both waits and cancels the one that loses; index 1 means the timer
  // finished first, so the connect was cut off.
  auto connected = co_await (socket.async_connect({server.address, server.port}, use_tuple) ||
                             timer.async_wait(use_tuple));
  if (connected.index() == 1) co_return std::unexpected(connect_timeout(server));
  if (auto [ec] = std::get<0>(connected); ec) co_return std::unexpected(connect_failure(ec, server));
  asio::error_code ignored;
  // Failing to turn Nagle off is not an error: the socket still works, only small writes may be
  // held back.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return StreamSocket(std::move(socket));
}

asio::awaitable<StreamSocket::IoResult> StreamSocket::read_some(asio::mutable_buffer into) {
  if (tls_) co_return co_await tls_->read_some(into);
  // Both branches report (error, bytes) instead of throwing, so callers must check the code.
  co_return co_await plain_->async_read_some(into, use_tuple);
}

asio::awaitable<StreamSocket::IoResult> StreamSocket::write(asio::const_buffer bytes) {
  if (tls_) co_return co_await tls_->write(bytes);
  // async_write completes only once every byte is written or an error stops it, the same promise
  // as tls::Stream::write.
  co_return co_await asio::async_write(*plain_, bytes, use_tuple);
}

void StreamSocket::close() noexcept {
  if (tls_) {
    // No close_notify round trip is waited for, and the TLS session stays usable by the next
    // connection.
    tls_->close_keeping_session();
  } else if (plain_) {
    asio::error_code ignored;
    plain_->close(ignored);
  }
}

}  // namespace tarndns::resolver
