#pragma once
// Reading the block-list files for the policy build: bounded, checked UTF-8.

#include <cstdint>
#include <expected>
#include <string>

#include "tarndns/core/error.hpp"
#include "tarndns/policy/engine.hpp"

namespace tarndns::daemon {

// The file at `path` with its label (the path, invalid UTF-8 replaced), or
// `ConfigInvalid` ["block list {}: {}"] when it cannot be looked at or read
// or is not UTF-8, ["block list {} is {} bytes, over limits.max_list_bytes"]
// when it claims more than `max_bytes`, and ["block list {} is more than {}
// bytes, over limits.max_list_bytes"] when reading finds more.
std::expected<policy::BlockListText, core::TarnDnsError> read_block_list(const std::string& path,
                                                                         std::uint64_t max_bytes);

}  // namespace tarndns::daemon
