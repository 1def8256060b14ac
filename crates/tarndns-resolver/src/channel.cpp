/*
 * Builds the transport channel for a name server according to its protocol.
 */
#include "tarndns/resolver/resolver.hpp"

namespace tarndns::resolver {

std::shared_ptr<Channel> make_channel(asio::any_io_executor ex, const NameServer& server) {
  switch (server.protocol) {
    case Protocol::Udp: return make_udp_channel(std::move(ex), server);
    case Protocol::Tcp: return make_tcp_channel(std::move(ex), server);
    case Protocol::Tls: return make_tls_channel(std::move(ex), server);
    case Protocol::Https: return make_https_channel(std::move(ex), server);
    case Protocol::Quic: return make_quic_channel(std::move(ex), server);
  }
  // Reached only for a protocol value outside the listed cases.
  return nullptr;
}

}  // namespace tarndns::resolver
