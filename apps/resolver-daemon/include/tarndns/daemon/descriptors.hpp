#pragma once
// File descriptors: the process takes all the kernel lets it have, and TCP
// clients may hold only a part of them, so that upstream queries (one or two
// sockets each) always find descriptors free.

#include <cstddef>
#include <cstdint>

namespace tarndns::daemon {

// Raises the soft RLIMIT_NOFILE to the hard limit (capped at what the
// kernel takes for one process when the hard limit is unlimited). Returns
// the soft limit now in force; when raising fails the old one stays.
std::uint64_t raise_descriptor_limit() noexcept;

// How many TCP clients may be connected at once with `descriptor_limit`
// descriptors: a quarter of them (1,024 of 4,096), leaving the rest for the
// upstream sockets of their queries, the UDP clients' queries, the
// listeners and files. At least one.
std::size_t tcp_client_bound(std::uint64_t descriptor_limit) noexcept;

}  // namespace tarndns::daemon
