#pragma once
// How an operating-system error number reads in configuration errors.

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace tarndns::daemon {

inline std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace tarndns::daemon
