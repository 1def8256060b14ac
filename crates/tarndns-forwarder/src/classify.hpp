#pragma once
// The stub resolver's failures as the rest of the system reads them.

#include "tarndns/forwarder/forwarder.hpp"

namespace tarndns::forwarder {

// How a failed lookup reads to the rest of the system: an answer for the
// negative results, otherwise the error kind with its detail.
ResolveResult classify_lookup_error(const resolver::LookupError& error);

}  // namespace tarndns::forwarder
