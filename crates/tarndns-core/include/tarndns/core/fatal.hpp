#pragma once
// Broken invariants end the process with status 101. `fatal` throws a
// `FatalError` that only `main` catches: it prints the message on standard
// error and exits with `kFatalExitStatus`. Never use it for bad input.

#include <stdexcept>
#include <string>
#include <string_view>

namespace tarndns::core {

inline constexpr int kFatalExitStatus = 101;

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fatal(std::string_view message) { throw FatalError(std::string(message)); }

}  // namespace tarndns::core
