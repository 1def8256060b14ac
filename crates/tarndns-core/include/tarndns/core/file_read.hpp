#pragma once
// Reading a whole file with a bound on what is read. The bound holds for
// whatever the path names: a device such as /dev/zero, a FIFO that never
// ends or a file that grows while it is read stop at the bound plus one
// byte, however large `stat` says (or does not say) they are; a FIFO with
// no writer reads as empty instead of holding the open for ever.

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

// A read-only, close-on-exec descriptor for `path`, or -1 with errno set.
// The open never waits: a FIFO without a writer opens at once and reads as
// empty. Reads on the descriptor block as they would for any other file.
int open_for_reading(const std::string& path);

// The file's bytes (at most `max_bytes`), or why there are none. Opened by
// `open_for_reading`. Reads at
// most `max_bytes` + 1 bytes; memory grows with what is read, never with a
// size the file claims.
std::expected<std::string, FileReadError> read_file_bounded(const std::string& path, std::uint64_t max_bytes);

}  // namespace tarndns::core
