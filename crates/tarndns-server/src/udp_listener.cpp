// One receive loop per UDP socket; one task per datagram.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "buffer_pool.hpp"
#include "listeners.hpp"
#include "response_log.hpp"
#include "serve.hpp"

namespace tarndns::server {

namespace {

struct UdpShared {
  explicit UdpShared(asio::ip::udp::socket s) : socket(std::move(s)) {}
  asio::ip::udp::socket socket;
  BufferPool buffers;
};

// Sends straight from the datagram's task: a UDP send does not wait for the
// peer, and the kernel call is safe next to the loop's pending receive.
class UdpChannel final : public ResponseHandle::Channel {
 public:
  UdpChannel(UdpShared& shared, const asio::ip::udp::endpoint& peer) : shared_(shared), peer_(peer) {}
  asio::awaitable<bool> write(std::span<const std::uint8_t> wire) override {
    std::error_code ec;
    shared_.socket.send_to(asio::buffer(wire.data(), wire.size()), peer_, 0, ec);
    co_return !ec;
  }

 private:
  UdpShared& shared_;
  asio::ip::udp::endpoint peer_;
};

asio::awaitable<void> serve_datagram(std::shared_ptr<Server::State> state, std::shared_ptr<UdpShared> shared,
                                     std::unique_ptr<BufferPool::Buffer> buffer, std::size_t size,
                                     asio::ip::udp::endpoint peer) {
  UdpChannel channel(*shared, peer);
  co_await serve_message(*state, std::span<const std::uint8_t>(buffer->data(), size), Transport::Udp,
                         peer.address(), peer.port(), channel);
  shared->buffers.give_back(std::move(buffer));
}

// Errors that concern one datagram or one peer, not the socket.
bool transient(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::interrupted || ec == asio::error::would_block ||
         ec == asio::error::message_size;
}

asio::awaitable<std::optional<std::string>> receive_datagrams(std::shared_ptr<Server::State> state,
                                                               std::shared_ptr<UdpShared> shared,
                                                               std::string local);

// Ends with an error text when the socket fails, without one when stopped.
asio::awaitable<std::optional<std::string>> receive_loop(std::shared_ptr<Server::State> state,
                                                          std::shared_ptr<UdpShared> shared,
                                                          std::string local) {
  try {
    co_return co_await receive_datagrams(state, shared, local);
  } catch (const std::system_error& error) {
    // Cancellation that arrives between two receives is thrown, not returned.
    if (error.code() == asio::error::operation_aborted) co_return std::nullopt;
    throw;
  }
}

asio::awaitable<std::optional<std::string>> receive_datagrams(std::shared_ptr<Server::State> state,
                                                               std::shared_ptr<UdpShared> shared,
                                                               std::string local) {
  asio::ip::udp::endpoint peer;
  while (true) {
    auto buffer = shared->buffers.take();
    std::error_code ec;
    const std::size_t size = co_await shared->socket.async_receive_from(
        asio::buffer(buffer->data(), buffer->size()), peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec) {
      shared->buffers.give_back(std::move(buffer));
      if (transient(ec)) continue;
      co_return "udp receive on " + local + " failed: " + ec.message();
    }
    asio::co_spawn(state->executor, serve_datagram(state, shared, std::move(buffer), size, peer),
                   asio::detached);
  }
}

}  // namespace

void start_udp_listener(const std::shared_ptr<Server::State>& state, asio::ip::udp::socket socket) {
  std::error_code ec;
  const auto local_endpoint = socket.local_endpoint(ec);
  const std::string local = ec ? std::string("udp socket")
                               : endpoint_text(local_endpoint.address(), local_endpoint.port());
  auto shared = std::make_shared<UdpShared>(std::move(socket));
  auto strand = asio::make_strand(state->executor);
  auto signal = std::make_shared<asio::cancellation_signal>();

  state->listener_started();
  const std::uint64_t key = state->add_stopper([strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  asio::co_spawn(strand, receive_loop(state, shared, local),
                 asio::bind_cancellation_slot(
                     signal->slot(),
                     [state, key, signal, local](std::exception_ptr exception, std::optional<std::string> error) {
                       state->remove_stopper(key);
                       if (exception) {
                         state->listener_ended("udp listener on " + local + " ended abnormally", true);
                         return;
                       }
                       state->listener_ended(std::move(error), false);
                     }));
}

}  // namespace tarndns::server
