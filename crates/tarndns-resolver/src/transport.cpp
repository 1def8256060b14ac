/*
 * Picks the transport for a name server by its protocol, handing the executor and server to the
 * matching factory and returning whatever transport that factory builds.
 */
#include "tarndns/resolver/resolver.hpp"

namespace tarndns::resolver {

std::shared_ptr<Transport> make_transport(asio::any_io_executor ex, const NameServer& server) {
  switch (server.protocol) {
    case Protocol::Udp: return make_udp_transport(std::move(ex), server);
    case Protocol::Tcp: return make_tcp_transport(std::move(ex), server);
    case Protocol::Tls: return make_tls_transport(std::move(ex), server);
    case Protocol::Https: return make_https_transport(std::move(ex), server);
    case Protocol::Quic: return make_quic_transport(std::move(ex), server);
  }
  // Reached when the protocol matches none of the listed cases; the caller then gets nullptr.
  return nullptr;
}

}  // namespace tarndns::resolver
