#pragma once

#include "tarndns/server/server.hpp"

namespace tarndns::server {

inline constexpr std::string_view kLogTarget = "tarndns_server";

// "udp" or "tcp": the `transport` field of the server's lines.
std::string_view via_name(Via via) noexcept;

// The INFO line of one response (built only when the filter lets it pass).
void log_response(const Request& request, const dns::Header& sent);

// "192.0.2.1:53" or "[2001:db8::1]:53".
std::string endpoint_text(const asio::ip::address& address, std::uint16_t port);

}  // namespace tarndns::server
