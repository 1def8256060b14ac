#pragma once
// The byte stream under a framed connection: plain TCP (DNS over TCP) or
// TLS over TCP (DNS over TLS). Connecting, reading, writing and closing are
// the same calls either way, so one connection type serves both.

#include <cstddef>
#include <expected>
#include <memory>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "tls_client.hpp"

namespace tarndns::resolver {

class StreamSocket {
 public:
  using IoResult = std::tuple<asio::error_code, std::size_t>;

  // Connects to `server` no later than `deadline` (nor kConnectTimeout
  // from now), with TLS when `tls` is given. Errors as tls::connect's.
  static asio::awaitable<std::expected<StreamSocket, ChannelError>> connect(asio::any_io_executor ex,
                                                                            tls::ClientContext* tls,
                                                                            const NameServer& server,
                                                                            Clock::time_point deadline);

  StreamSocket(StreamSocket&&) noexcept = default;
  StreamSocket& operator=(StreamSocket&&) noexcept = default;

  asio::awaitable<IoResult> read_some(asio::mutable_buffer into);
  asio::awaitable<IoResult> write(asio::const_buffer bytes);
  // Closes at once (a TLS session stays resumable).
  void close() noexcept;

 private:
  explicit StreamSocket(asio::ip::tcp::socket plain);
  explicit StreamSocket(std::unique_ptr<tls::Stream> tls);

  std::unique_ptr<asio::ip::tcp::socket> plain_;
  std::unique_ptr<tls::Stream> tls_;
};

}  // namespace tarndns::resolver
