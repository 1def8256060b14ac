#include "tarndns/resolver/transport.hpp"

namespace tarndns::resolver {

// Not built yet: the resolver reports "protocol not available".
std::shared_ptr<Transport> make_tls_transport(asio::any_io_executor, const NameServer&) { return nullptr; }

}  // namespace tarndns::resolver
