#pragma once
// What every connection to a name server (TCP, TLS, HTTPS, QUIC) names and
// reports alike: the server as "address:port", how long connecting may
// take, and what a failed connect or read is reported as.

#include <chrono>
#include <string>

#include <asio/error_code.hpp>

#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver {

// How long a connection attempt (TCP plus any handshake) may take at most;
// each waiting exchange still stops at its own deadline.
inline constexpr auto kConnectTimeout = std::chrono::seconds(5);

// "127.0.0.1:853", "[::1]:853".
std::string endpoint_text(const NameServer& server);

// A failed TCP connect to `server`: Kind::Other, cause ConnectionRefused
// when it was refused.
ChannelError connect_failure(const asio::error_code& ec, const NameServer& server);

// A TCP connect to `server` that did not finish in time: Kind::Timeout.
ChannelError connect_timeout(const NameServer& server);

// What a failed read from the connection to `endpoint` is reported as: the
// server closed it (end of stream, a cut TLS stream, a reset: cause
// ConnectionClosed), or the read failed otherwise. Kind::Other either way.
ChannelError read_failure(const asio::error_code& ec, const std::string& endpoint);

}  // namespace tarndns::resolver
