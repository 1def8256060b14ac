// One line per interval per kind, with the count of the lines held back.
#include "tarndns/core/log_rate.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using tarndns::core::LogRateLimit;
using namespace std::chrono_literals;

TEST(LogRateLimit, OneLinePerIntervalWithTheCountHeldBack) {
  LogRateLimit limit(1s);
  const auto t0 = LogRateLimit::Clock::time_point(100s);
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> admitted;
  };
  const Step steps[] = {
      {0ms, 0},             // the first line is written
      {1ms, std::nullopt},  // held back
      {500ms, std::nullopt},
      {999ms, std::nullopt},
      {1000ms, 3},  // a second on: written, with the three held back
      {1001ms, std::nullopt},
      {5000ms, 1},  // a quiet while: the next line is written at once
      {5000ms, std::nullopt},
      {6000ms, 1},
  };
  for (const auto& s : steps) EXPECT_EQ(limit.admit(t0 + s.at), s.admitted) << s.at.count();
}

TEST(LogRateLimit, KindsAreIndependent) {
  LogRateLimit a(1s), b(1s);
  const auto t0 = LogRateLimit::Clock::time_point(7s);
  EXPECT_EQ(a.admit(t0), 0u);
  EXPECT_EQ(b.admit(t0), 0u);
  EXPECT_FALSE(a.admit(t0 + 10ms));
  EXPECT_EQ(b.admit(t0 + 2s), 0u);  // a's held-back line is not b's
  EXPECT_EQ(a.admit(t0 + 2s), 1u);
}

TEST(LogRateLimit, ConcurrentWritersLoseNoCount) {
  // Every call inside one interval: exactly one is written, and the next
  // line reports all the others.
  LogRateLimit limit(1s);
  const auto t0 = LogRateLimit::Clock::time_point(50s);
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i)
        if (limit.admit(t0 + std::chrono::microseconds(i))) written.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(limit.admit(t0 + 2s), 79999u);
}
