// The validator's key cache: entries live until their expiry, and a full
// cache makes room by dropping what has run out first.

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

TEST(KeyCache, AFullCacheDropsWhatRanOutFirst) {
  KeyCache cache(2);
  const auto t0 = Clock::now();
  auto put = [&](const char* n, int seconds) {
    cache.put_ds(N(n), DsState{DsState::State::Insecure, {}, {}}, t0, t0 + std::chrono::seconds(seconds));
  };
  put("old.", 1);
  put("live.", 100);
  // At t0 + 2 s "old." has run out: it makes room, "live." stays.
  cache.put_ds(N("new."), DsState{}, t0 + std::chrono::seconds(2), t0 + std::chrono::seconds(100));
  EXPECT_TRUE(cache.ds(N("live."), t0 + std::chrono::seconds(3)));
  EXPECT_TRUE(cache.ds(N("new."), t0 + std::chrono::seconds(3)));
  // Nothing has run out: the cache starts afresh rather than grow.
  cache.put_ds(N("more."), DsState{}, t0 + std::chrono::seconds(3), t0 + std::chrono::seconds(100));
  EXPECT_TRUE(cache.ds(N("more."), t0 + std::chrono::seconds(3)));
  EXPECT_FALSE(cache.ds(N("live."), t0 + std::chrono::seconds(3)));
}

}  // namespace
}  // namespace tarndns::resolver::dnssec
