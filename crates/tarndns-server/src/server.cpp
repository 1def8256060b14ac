/*
 * A thin front over the shared State: each public method forwards to it or to the listener
 * starters. Tasks hold the State by shared pointer, so it does not depend on the Server object's
 * lifetime.
 */
#include "tarndns/server/server.hpp"

#include "listeners.hpp"
#include "state.hpp"

namespace tarndns::server {

Server::Server(asio::any_io_executor executor, std::shared_ptr<RequestHandler> handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler))) {}

Server::~Server() { stop(); }

void Server::limit_tcp_clients(std::size_t max_clients) noexcept {
  // Relaxed store: the accept loop reads the limit with a relaxed load at each accept, so a change
  // applies from some later accept onward.
  state_->tcp_client_limit.store(max_clients, std::memory_order_relaxed);
}

// There is no lock here; the listener starters read workers, so this must run before register_udp
// or register_tcp.
void Server::set_workers(std::vector<asio::any_io_executor> workers) { state_->workers = std::move(workers); }

void Server::register_udp(asio::ip::udp::socket socket) { start_udp_listener(state_, std::move(socket)); }

void Server::register_tcp(asio::ip::tcp::acceptor acceptor, std::chrono::milliseconds idle_timeout) {
  start_tcp_listener(state_, std::move(acceptor), idle_timeout);
}

asio::awaitable<ServerResult> Server::finished() {
  // The copy keeps the State alive across the suspension and avoids touching this after the Server
  // may be gone.
  const std::shared_ptr<State> state = state_;
  // finished starts true and turns false at the first listener_started, so with no listener this
  // completes at once.
  co_await state->finished.wait_for(true);
  co_return state->result();
}

ServerResult Server::wait() {
  state_->finished.wait_blocking(true);
  return state_->result();
}

void Server::stop() { state_->stop(); }

}  // namespace tarndns::server
