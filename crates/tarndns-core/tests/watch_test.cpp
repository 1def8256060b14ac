/*
 * Tests Watch<T>, a value that can be read and sent from any thread and awaited. wait_for
 * completes once the value equals the wanted one, including for several waiters on a
 * multi-threaded io_context. A waiter that loses an || race is cancelled without leaving anything
 * behind. wait_blocking serves plain threads. Runtime keeps its threads in the io_context through
 * a work guard until the test resets it.
 */
#include "tarndns/core/watch.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using tarndns::core::Watch;
using namespace std::chrono_literals;

namespace {

// Runs the io_context on `n` threads; stops after a generous safety net.
struct Runtime {
  explicit Runtime(int n) {
    // run_for(20s) bounds how long a hung test can take.
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run_for(20s); });
  }
  ~Runtime() { join(); }
  void join() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

}  // namespace

TEST(Watch, GetAndSendFromAnyThread) {
  Watch<bool> w(false);
  EXPECT_FALSE(w.get());
  std::thread([&] { w.send(true); }).join();
  EXPECT_TRUE(w.get());
}

TEST(Watch, WaitForCompletesAtOnceWhenTheValueAlreadyMatches) {
  Watch<bool> w(true);
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The value already matches, so this completes without any send.
        co_await w.wait_for(true);
        done = true;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(done);
}

TEST(Watch, EveryWaiterWakesOnTheWantedValueOnly) {
  Watch<bool> w(false);
  std::atomic<int> woken{0};
  {
    Runtime rt(2);
    for (int i = 0; i < 5; ++i)
      asio::co_spawn(
          rt.io,
          [&]() -> asio::awaitable<void> {
            co_await w.wait_for(true);
            woken.fetch_add(1);
          },
          asio::detached);
    // Waiters are registered once the runtime has run them; a send of the
    // unwanted value must not release them.
    std::this_thread::sleep_for(20ms);
    w.send(false);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken.load(), 0);
    w.send(true);
    // Returns once true is visible. The five waiters may still be resuming, so the count is read
    // only after the join.
    w.wait_blocking(true);
    rt.work.reset();
    // The threads return only when the work is gone, that is after every waiter has resumed and
    // counted.
    rt.join();
  }
  EXPECT_EQ(woken.load(), 5);
}

TEST(Watch, AWaitLosingARaceIsCancelledCleanly) {
  using namespace asio::experimental::awaitable_operators;
  Watch<bool> w(false);
  asio::io_context io;
  int timer_won = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        // The 1ms timer races a wait for a value that never arrives. The || operator cancels the
        // loser, and index 0 is the timer.
        auto result = co_await (timer.async_wait(asio::use_awaitable) || w.wait_for(true));
        timer_won = result.index() == 0 ? 1 : 0;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(timer_won, 1);

  // The cancelled waiter left nothing behind: a later wait still works.
  io.restart();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await w.wait_for(true);
        done = true;
      },
      asio::detached);
  // Either order of send and wait works: a wait that finds true already set completes at once, as
  // the second test shows.
  asio::post(io, [&] { w.send(true); });
  io.run_for(5s);
  EXPECT_TRUE(done);
}

TEST(Watch, WaitBlockingReturnsAfterSendFromAnotherThread) {
  Watch<bool> w(false);
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    w.send(true);
  });
  // Blocks the test thread until the sender sets true about 10ms later.
  w.wait_blocking(true);
  EXPECT_TRUE(w.get());
  sender.join();
}
