// Bounded whole-file reads: regular files at the edges of the bound, and
// sources that never end, which must stop just past the bound.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tarndns/core/file_read.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using tarndns::core::FileReadError;
using tarndns::core::read_file_bounded;

namespace {

using tarndns::testing::TempDir;

// A FIFO whose writer never stops until the reader goes away.
class EndlessFifo {
 public:
  explicit EndlessFifo(fs::path path) : path_(std::move(path)) {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    writer_ = std::thread([this] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      const std::string chunk(4096, 'a');
      while (::write(fd, chunk.data(), chunk.size()) > 0) {
      }
      ::close(fd);
    });
  }
  ~EndlessFifo() {
    // Should the reader never have come, a reader that comes and goes lets
    // the writer's open return, and its next write fails for want of one.
    // (Held open, it would let the writer fill the pipe and block.)
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    writer_.join();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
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
