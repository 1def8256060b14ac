#include "tarndns/core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace tarndns::core {

int open_for_reading(const std::string& path) {
  // Opened without blocking, so that a FIFO without a writer cannot hold
  // the open for ever; then reads block again as for any other file. A FIFO
  // with no writer at that moment reads as empty (end of file at once); one
  // whose writer is there is read until that writer closes it or the bound
  // is passed, so nothing a writer sends is cut short by a read that found
  // the pipe momentarily empty.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string FileReadError::text(std::uint64_t max_bytes) const {
  if (kind == Kind::TooLarge) return "file is larger than " + std::to_string(max_bytes) + " bytes";
  return std::string(std::strerror(os_error)) + " (os error " + std::to_string(os_error) + ")";
}

std::expected<std::string, FileReadError> read_file_bounded(const std::string& path,
                                                            std::uint64_t max_bytes) {
  const int fd = open_for_reading(path);
  if (fd < 0) return std::unexpected(FileReadError{FileReadError::Kind::Os, errno});
  // One byte past the bound tells "exactly the bound" from "more".
  const std::uint64_t want =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    text.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), want)));
  char buf[1 << 16];
  while (text.size() < want) {
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, want - text.size()));
    const ssize_t n = ::read(fd, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(FileReadError{FileReadError::Kind::Os, err});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > max_bytes) return std::unexpected(FileReadError{FileReadError::Kind::TooLarge, 0});
  return text;
}

}  // namespace tarndns::core
