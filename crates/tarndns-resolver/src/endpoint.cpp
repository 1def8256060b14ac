/*
 * Builds the ChannelError values that connections report for a failed or timed-out connect and for
 * a failed read. Each message names the server. read_failure takes endpoint text that is already
 * formatted rather than a NameServer.
 */
#include "endpoint.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <fmt/format.h>

namespace tarndns::resolver {

ChannelError connect_failure(const asio::error_code& ec, const NameServer& server) {
  // Only a refused connect gets its own cause; any other error code is reported with cause
  // Unknown.
  const bool refused = ec == asio::error::connection_refused;
  return {ChannelError::Kind::Other,
          fmt::format("connection to {} failed: {}", endpoint_text(server), ec.message()),
          refused ? FailureCause::ConnectionRefused : FailureCause::Unknown};
}

ChannelError connect_timeout(const NameServer& server) {
  return {ChannelError::Kind::Timeout, fmt::format("connection to {} timed out", endpoint_text(server)),
          FailureCause::Timeout};
}

std::string endpoint_text(const NameServer& server) {
  // IPv6 addresses get brackets so that the colon before the port is not read as part of the
  // address.
  if (server.address.is_v6()) return fmt::format("[{}]:{}", server.address.to_string(), server.port);
  return fmt::format("{}:{}", server.address.to_string(), server.port);
}

ChannelError read_failure(const asio::error_code& ec, const std::string& endpoint) {
  const bool closed = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                      ec == asio::error::connection_reset;
  if (closed)
    return {ChannelError::Kind::Other, fmt::format("connection closed by {}", endpoint),
            FailureCause::ConnectionClosed};
  // No cause is passed here, unlike the closed case, and the message keeps the error code's own
  // text.
  return {ChannelError::Kind::Other, fmt::format("read from {} failed: {}", endpoint, ec.message())};
}

}  // namespace tarndns::resolver
