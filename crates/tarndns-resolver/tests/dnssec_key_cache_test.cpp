// The validator's key cache: entries live until their expiry (a day at
// most), and a full cache makes room by dropping the least recently used,
// sparing the root and the top-level domains.

#include <gtest/gtest.h>

#include "dnssec/key_cache.hpp"

namespace tarndns::resolver::dnssec {
namespace {

dns::Name N(const char* t) { return *dns::Name::from_text(t); }

TEST(KeyCache, EntriesLiveUntilTheirExpiryAndNamesIgnoreCase) {
  KeyCache cache;
  const auto t0 = Clock::now();
  cache.put_keys(N("Example."), ZoneKeys{ZoneKeys::State::Insecure, {}, {}}, t0,
                 t0 + std::chrono::seconds(10));
  cache.put_ds(N("a.example."), DsState{DsState::State::NotACut, {}, {}}, t0, t0 + std::chrono::seconds(5));
  ASSERT_TRUE(cache.keys(N("example."), t0 + std::chrono::seconds(9)));
  EXPECT_EQ(cache.keys(N("EXAMPLE."), t0)->state, ZoneKeys::State::Insecure);
  EXPECT_FALSE(cache.keys(N("example."), t0 + std::chrono::seconds(10)));
  EXPECT_TRUE(cache.ds(N("A.example."), t0 + std::chrono::seconds(4)));
  EXPECT_FALSE(cache.ds(N("a.example."), t0 + std::chrono::seconds(5)));
  // Keys and DS states of one name are separate entries.
  EXPECT_FALSE(cache.ds(N("example."), t0));
}

TEST(KeyCache, AFullCacheDropsTheLeastRecentlyUsed) {
  KeyCache cache(2);
  const auto t0 = Clock::now();
  auto put = [&](const char* n, int at, int seconds) {
    cache.put_ds(N(n), DsState{DsState::State::Insecure, {}, {}}, t0 + std::chrono::seconds(at),
                 t0 + std::chrono::seconds(seconds));
  };
  put("old.example.", 0, 1);
  put("live.example.", 0, 100);
  // At t0 + 2 s "old." has run out and is the least recently used: it
  // makes room, "live." stays.
  put("new.example.", 2, 100);
  EXPECT_TRUE(cache.ds(N("new.example."), t0 + std::chrono::seconds(3)));
  EXPECT_TRUE(cache.ds(N("live.example."), t0 + std::chrono::seconds(3)));
  // Nothing has run out: the entry used longest ago ("new.", before
  // "live." was looked up) goes, the others stay.
  put("more.example.", 3, 100);
  EXPECT_TRUE(cache.ds(N("more.example."), t0 + std::chrono::seconds(3)));
  EXPECT_TRUE(cache.ds(N("live.example."), t0 + std::chrono::seconds(3)));
  EXPECT_FALSE(cache.ds(N("new.example."), t0 + std::chrono::seconds(3)));
  // Putting a name again replaces its entry and takes no more room.
  put("more.example.", 4, 200);
  EXPECT_TRUE(cache.ds(N("live.example."), t0 + std::chrono::seconds(50)));
  EXPECT_TRUE(cache.ds(N("more.example."), t0 + std::chrono::seconds(150)));
}

TEST(KeyCache, RootAndTopLevelKeysSurviveAFloodOfNewZones) {
  KeyCache cache(100);
  const auto t0 = Clock::now();
  const auto day = t0 + std::chrono::hours(20);
  const ZoneKeys secure{ZoneKeys::State::Secure, {}, {}};
  cache.put_keys(N("."), secure, t0, day);
  cache.put_keys(N("com."), secure, t0, day);
  cache.put_keys(N("example.com."), secure, t0, day);
  // Ten times the capacity of zones never asked for again.
  for (int i = 0; i < 1000; ++i)
    cache.put_keys(N(("z" + std::to_string(i) + ".com.").c_str()), secure, t0, day);
  EXPECT_TRUE(cache.keys(N("."), t0));
  EXPECT_TRUE(cache.keys(N("com."), t0));
  EXPECT_FALSE(cache.keys(N("example.com."), t0));  // an ordinary zone goes its way
  EXPECT_TRUE(cache.keys(N("z999.com."), t0));
  EXPECT_FALSE(cache.keys(N("z0.com."), t0));
  // A top-level entry that has run out is not spared.
  KeyCache small(2);
  small.put_keys(N("org."), secure, t0, t0 + std::chrono::seconds(1));
  small.put_keys(N("a.org."), secure, t0, day);
  small.put_keys(N("b.org."), secure, t0 + std::chrono::seconds(2), day);
  EXPECT_FALSE(small.keys(N("org."), t0));
  EXPECT_TRUE(small.keys(N("a.org."), t0 + std::chrono::seconds(2)));
}

TEST(KeyCache, NothingIsKeptLongerThanADay) {
  KeyCache cache;
  const auto t0 = Clock::now();
  const auto years = t0 + std::chrono::hours(24 * 365 * 100);
  cache.put_keys(N("example."), ZoneKeys{ZoneKeys::State::Secure, {}, {}}, t0, years);
  cache.put_ds(N("example."), DsState{DsState::State::Bogus, {}, "bad"}, t0, years);
  const auto just_before = t0 + std::chrono::seconds(86399), at = t0 + std::chrono::seconds(86400);
  EXPECT_TRUE(cache.keys(N("example."), just_before));
  EXPECT_TRUE(cache.ds(N("example."), just_before));
  EXPECT_FALSE(cache.keys(N("example."), at));
  EXPECT_FALSE(cache.ds(N("example."), at));
}

}  // namespace
}  // namespace tarndns::resolver::dnssec
