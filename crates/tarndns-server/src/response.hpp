#pragma once
// The size limit the one send of a request cuts its response to.

#include <cstddef>

#include "tarndns/server/server.hpp"

namespace tarndns::server {

// Largest response the client of `request` accepts: 65535 over TCP; over
// UDP 512 without EDNS, else its advertised payload size clamped to 512..1232.
std::size_t client_size_limit(const Request& request) noexcept;

}  // namespace tarndns::server
