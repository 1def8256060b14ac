#pragma once
// Starting the listener tasks; each reports its end to the state.

#include <chrono>
#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "state.hpp"

namespace tarndns::server {

void start_udp_listener(const std::shared_ptr<Server::State>& state, asio::ip::udp::socket socket);
void start_tcp_listener(const std::shared_ptr<Server::State>& state, asio::ip::tcp::acceptor acceptor,
                        std::chrono::milliseconds idle_timeout);

}  // namespace tarndns::server
