#pragma once
// Reading a whole file with a bound on what is read. The bound holds for
// whatever the path names: a device such as /dev/zero, a FIFO that never
// ends or a file that grows while it is read stop at the bound plus one
// byte, however large `stat` says (or does not say) they are.

#include <cstdint>
#include <expected>
#include <string>

namespace tarndns::core {

struct FileReadError {
  enum class Kind : std::uint8_t {
    Os,       // open or read failed; `os_error` holds errno
    TooLarge  // more than `max_bytes` bytes are there to read
  };
  Kind kind = Kind::Os;
  int os_error = 0;

  // The operating system's text with " (os error N)" for Os; for TooLarge
  // "file is larger than N bytes".
  std::string text(std::uint64_t max_bytes) const;
};

// The file's bytes (at most `max_bytes`), or why there are none. Reads at
// most `max_bytes` + 1 bytes; memory grows with what is read, never with a
// size the file claims.
std::expected<std::string, FileReadError> read_file_bounded(const std::string& path, std::uint64_t max_bytes);

}  // namespace tarndns::core
