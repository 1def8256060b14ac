/*
 * Raises the process's soft open-file limit to its hard limit, using the kernel's per-process
 * ceiling when the hard limit is unlimited, and returns the limit in force; the TCP client bound
 * is a quarter of that limit.
 */
#include "tarndns/daemon/descriptors.hpp"

#include <sys/resource.h>

#include <fstream>

namespace tarndns::daemon {
namespace {

// The kernel's per-process ceiling (fs.nr_open); a soft limit above it is refused.
rlim_t kernel_ceiling() noexcept {
  try {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (in >> value && value > 0) return static_cast<rlim_t>(value);
  } catch (...) {
  }
  return 1048576;  // the kernel's default
}

}  // namespace

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) wanted = kernel_ceiling();
  // An unlimited soft limit, or one already at the target, is returned unchanged.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

std::size_t tcp_client_bound(std::uint64_t descriptor_limit) noexcept {
  const std::uint64_t quarter = descriptor_limit / 4;
  return quarter == 0 ? 1 : static_cast<std::size_t>(quarter);
}

}  // namespace tarndns::daemon
