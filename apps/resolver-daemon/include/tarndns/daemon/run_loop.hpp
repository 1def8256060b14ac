#pragma once
// The life of `tarndnsd run` after the configuration has loaded: build the
// state, bind the listeners, start the prober and the status socket, wait
// for the server to finish or a shutdown signal, and shut down in order.

#include <expected>
#include <memory>
#include <vector>

#include "tarndns/core/config.hpp"
#include "tarndns/core/error.hpp"
#include "tarndns/core/net_address.hpp"
#include "tarndns/daemon/async_runtime.hpp"

namespace tarndns::server {
class Server;
}

namespace tarndns::daemon {

// Returns the exit status: 0 after a signal or a finished server, 1 after a
// server error, 2 when start-up or binding failed.
int run_daemon(core::Config config, AsyncRuntime& runtime);

struct BoundListeners {
  std::vector<core::SocketAddr> udp;  // as bound (a port 0 shows the chosen port)
  std::vector<core::SocketAddr> tcp;
};

// Binds every UDP socket, then every TCP listener, registering each with
// the server as soon as it is bound. Fails on the first address that cannot
// be bound with `ConfigInvalid` ["cannot bind UDP|TCP {addr}: {os error}"].
std::expected<BoundListeners, core::TarnDnsError> bind_listeners(server::Server& server,
                                                                 const core::ListenersConfig& listeners,
                                                                 AsyncRuntime& runtime);

// "[a:1, [b]:2]": the list form of the "TarnDNS listening" event.
std::string address_list_text(const std::vector<core::SocketAddr>& addresses);

}  // namespace tarndns::daemon
