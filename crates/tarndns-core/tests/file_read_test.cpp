// Bounded whole-file reads: regular files at the edges of the bound, and
// sources that never end, which must stop just past the bound.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tarndns/core/file_read.hpp"
#include "tarndns/testing/fifo.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using tarndns::core::FileReadError;
using tarndns::core::read_file_bounded;

namespace {

using tarndns::testing::TempDir;

// A FIFO whose writer never stops. The writer is there before any reader
// comes (a reader that finds none reads the FIFO as empty): a read end held
// here lets its open return at once, and keeps its writes from failing
// while no other reader is there.
class EndlessFifo {
 public:
  explicit EndlessFifo(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    holder_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(holder_, 0);
    std::promise<void> opened;
    auto ready = opened.get_future();
    writer_ = std::thread([this, opened = std::move(opened)]() mutable {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      opened.set_value();
      if (fd < 0) return;
      const std::string chunk(4096, 'a');
      while (!stop_.load() && ::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      ::close(fd);
      done_.store(true);
    });
    ready.wait();
  }
  ~EndlessFifo() {
    // Drained through the held end, a write that waits for room completes
    // and the writer sees that it is to stop.
    stop_.store(true);
    char buf[1 << 16];
    while (!done_.load())
      if (::read(holder_, buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writer_.join();
    ::close(holder_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int holder_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread writer_;
};

}  // namespace

TEST(FileRead, RegularFilesAtTheBound) {
  TempDir dir;
  struct Row {
    std::size_t size;
    std::uint64_t max;
    bool fits;
  };
  for (const Row r : {Row{0, 0, true}, Row{1, 0, false}, Row{99, 100, true}, Row{100, 100, true},
                      Row{101, 100, false}, Row{200000, 199999, false}, Row{200000, 200000, true}}) {
    const fs::path p = dir.path() / "f";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(r.size, 'x');
    auto text = read_file_bounded(p.string(), r.max);
    ASSERT_EQ(text.has_value(), r.fits) << r.size << " of " << r.max;
    if (text) {
      EXPECT_EQ(text->size(), r.size);
    } else {
      EXPECT_EQ(text.error().kind, FileReadError::Kind::TooLarge);
      EXPECT_EQ(text.error().text(r.max), "file is larger than " + std::to_string(r.max) + " bytes");
    }
  }
}

TEST(FileRead, EndlessSourcesStopPastTheBound) {
  auto zero = read_file_bounded("/dev/zero", 1000);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, FileReadError::Kind::TooLarge);

  TempDir dir;
  EndlessFifo fifo(dir.path() / "fifo");
  auto piped = read_file_bounded(fifo.path().string(), 100000);
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().kind, FileReadError::Kind::TooLarge);
}

TEST(FileRead, FifoWithoutAWriterReadsAsEmpty) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto text = tarndns::testing::unless_stuck_on(fifo, [&] { return read_file_bounded(fifo.string(), 100); });
  ASSERT_TRUE(text.has_value()) << "the open waited for a writer";
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(**text, "");
}

TEST(FileRead, OperatingSystemErrorsCarryTheirNumber) {
  auto missing = read_file_bounded("/nonexistent-dir/x", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, FileReadError::Kind::Os);
  EXPECT_EQ(missing.error().text(10), "No such file or directory (os error 2)");

  TempDir dir;
  auto directory = read_file_bounded(dir.path().string(), 10);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text(10), "Is a directory (os error 21)");
}
