#pragma once
// For tests of readers that may meet a FIFO nobody writes: runs the read on
// a thread of its own, and should it still be waiting in open() after the
// limit, a writer comes and goes to let it out, so that a reader that
// blocks fails its test instead of hanging it.
//
//   ::mkfifo(path, 0600);
//   auto text = testing::unless_stuck_on(path, [&] { return read_file_bounded(path, 100); });
//   ASSERT_TRUE(text) << "the open waited for a writer";

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <type_traits>

namespace tarndns::testing {

template <typename Read>
std::optional<std::invoke_result_t<Read>> unless_stuck_on(
    const std::filesystem::path& fifo, Read read, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto pending = std::async(std::launch::async, std::move(read));
  if (pending.wait_for(limit) == std::future_status::ready) return pending.get();
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  pending.wait();
  return std::nullopt;
}

}  // namespace tarndns::testing
