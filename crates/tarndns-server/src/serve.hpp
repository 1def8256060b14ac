#pragma once
// The common road of one received message, whatever its transport: decode,
// drop or FORMERR what cannot be served, else call the handler.

#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "state.hpp"

namespace tarndns::server {

// A received message, decoded as far as it goes.
struct Admitted {
  Request request;  // for a FORMERR, only the header of the message is set
  bool formerr = false;
};

// Decodes `wire`. Nothing comes back for a message to drop: one without a
// readable header (logged as a WARN line, at most one a second per
// transport, with the number held back), an undecodable response, or any
// response that arrives over UDP.
// Synchronous, so the caller may reuse `wire` as soon as it returns.
// `cut`: the datagram was larger than the receive buffer, so only its
// header counts.
std::optional<Admitted> admit(Server::State& state, std::span<const std::uint8_t> wire, Via via,
                              const asio::ip::address& client_address, std::uint16_t client_port,
                              bool cut = false);

// Answers FORMERR, or hands the request to the handler (SERVFAIL when the
// handler throws before sending).
asio::awaitable<void> serve_admitted(Server::State& state, const Admitted& admitted, ResponseWriter& writer);

}  // namespace tarndns::server
