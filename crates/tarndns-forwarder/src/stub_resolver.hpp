#pragma once
// The real stub resolver behind the forwarder's resolver interface.

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "tarndns/forwarder/forwarder.hpp"

namespace tarndns::forwarder {

std::shared_ptr<UpstreamResolver> make_stub_resolver(asio::any_io_executor ex,
                                                     std::vector<resolver::NameServer> servers,
                                                     resolver::ResolverOptions options);

}  // namespace tarndns::forwarder
