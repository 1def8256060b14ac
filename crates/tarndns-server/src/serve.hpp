#pragma once
// The common road of one received message, whatever its transport: decode,
// drop or FORMERR what cannot be served, else call the handler.

#include <span>

#include <asio/awaitable.hpp>

#include "state.hpp"

namespace tarndns::server {

asio::awaitable<void> serve_message(Server::State& state, std::span<const std::uint8_t> wire,
                                    Transport transport, const asio::ip::address& client_address,
                                    std::uint16_t client_port, ResponseHandle::Channel& channel);

}  // namespace tarndns::server
