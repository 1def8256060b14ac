// The shared scaffolding itself: a coroutine run to its end returns at once
// when it is done, temporary directories go away whole, children die with
// their owner.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarndns/testing/process.hpp"
#include "tarndns/testing/run.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace tarndns::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

asio::awaitable<int> at_once(int v) { co_return v; }

asio::awaitable<int> after(std::chrono::milliseconds d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return v;
}

asio::awaitable<void> throws() {
  throw std::runtime_error("boom");
  co_return;
}

// Other pending work (here a timer far off) must not hold up an operation
// that finishes without suspending: 200 of them come back long before the
// timer, which a runner that waits on the io for its result would reach.
TEST(RunUntilDone, ReturnsAsSoonAsTheOperationIsDone) {
  asio::io_context io;
  bool fired = false;
  asio::steady_timer far(io, 5s);
  far.async_wait([&](std::error_code ec) { fired = !ec; });
  int sum = 0;
  for (int i = 0; i < 200; ++i) sum += run_until_done(io, at_once(1));
  EXPECT_EQ(sum, 200);
  EXPECT_FALSE(fired);
  EXPECT_EQ(run_until_done(io, after(1ms, 7)), 7);
  EXPECT_FALSE(fired);
}

TEST(RunUntilDone, RethrowsAndRestartsAStoppedContext) {
  asio::io_context io;
  EXPECT_THROW(run_until_done(io, throws()), std::runtime_error);
  io.stop();
  EXPECT_EQ(run_until_done(io, after(1ms, 3)), 3);
}

// All are under way before any completes: each waits for the last to start.
TEST(RunAllUntilDone, StartsEveryOperationBeforeWaitingAndKeepsTheirOrder) {
  asio::io_context io;
  int started = 0;
  auto waits_for_all = [&](int v) -> asio::awaitable<int> {
    ++started;
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; started < 3 && i < 5000; ++i) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return started < 3 ? -v : v;
  };
  std::vector<asio::awaitable<int>> ops;
  for (int v : {3, 1, 2}) ops.push_back(waits_for_all(v));
  EXPECT_EQ(run_all_until_done(io, std::move(ops)), (std::vector<int>{3, 1, 2}));
}

TEST(TempDir, IsUniqueAndRemovedWholeEvenWithoutPermissions) {
  fs::path kept;
  {
    TempDir a("scaffold"), b("scaffold");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_EQ(a.path().filename().string().rfind("tarndns-scaffold-", 0), 0u);
    fs::create_directory(a / "locked");
    a.write("locked/file", "x");
    std::string text;
    std::ifstream(a / "locked/file") >> text;
    EXPECT_EQ(text, "x");
    fs::permissions(a / "locked", fs::perms::none);
    fs::permissions(a.path(), fs::perms::owner_read);
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(Process, IsStoppedAndReapedWithItsOwner) {
  pid_t pid = -1;
  {
    auto p = Process::start({"sleep", "600"}, false);
    pid = p.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(p.running());
  }
  // Reaped: the pid no longer names a child of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Process, CapturesStandardOutputByLine) {
  auto p = Process::start({"printf", "PORT 53\\nCONN\\n"}, true);
  EXPECT_EQ(p.read_line(10s), "PORT 53");
  EXPECT_EQ(p.read_line(10s), "CONN");
}

}  // namespace
}  // namespace tarndns::testing
