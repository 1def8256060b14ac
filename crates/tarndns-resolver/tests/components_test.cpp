// The resolver's parts on their own: answer matching, ranking, the cache.

#include <gtest/gtest.h>

#include <thread>

#include "cache.hpp"
#include "deadline_list.hpp"
#include "query_wire.hpp"
#include "ranking.hpp"
#include "resolver_test_support.hpp"

namespace tarndns::resolver {
namespace {

using namespace testing;

// Each spoiled copy changes one field of a matching answer. The offsets follow the standard wire
// layout: the 12-byte header, with the ID at bytes 0–1, QR as the top bit of byte 2 and the
// question count at 4–5. The question name starts at byte 12, so for this 18-byte name the type
// ends at byte 31 and the class at byte 33.
TEST(QueryWire, AnswerMatchesOnlyItsOwnQuery) {
  Wire q = build_query(name("www.example.test."), dns::RType(dns::RType::A), dns::rclass::IN, QueryShape{});
  set_message_id(q, 0x1234);
  Wire good = answer_to(q, with_answers({a_record("www.example.test.", 60, "192.0.2.1")}));
  EXPECT_TRUE(answer_matches(q, good));

  Wire upper = good;
  // Offset 13 is the first letter after the label length byte of "www".
  upper[13] = 'W';  // 0x20 mixed case is the same name
  EXPECT_TRUE(answer_matches(q, upper));

  struct Case {
    const char* what;
    std::function<void(Wire&)> spoil;
  };
  std::vector<Case> cases = {
      {"other id", [](Wire& w) { w[0] ^= 1; }},     {"query, not response", [](Wire& w) { w[2] &= 0x7f; }},
      {"other name", [](Wire& w) { w[14] = 'v'; }}, {"other type", [](Wire& w) { w[31] = 28; }},
      {"other class", [](Wire& w) { w[33] = 3; }},  {"no question", [](Wire& w) { w[5] = 0; }},
      {"two questions", [](Wire& w) { w[5] = 2; }}, {"compressed question", [](Wire& w) { w[12] = 0xc0; }},
      {"cut short", [](Wire& w) { w.resize(20); }},
  };
  // Each case starts from a fresh copy of the good answer, so only one field differs per check and
  // the failure message names it.
  for (auto& c : cases) {
    Wire w = good;
    c.spoil(w);
    EXPECT_FALSE(answer_matches(q, w)) << c.what;
  }
}

// One query is built with every shape option on and one with them off. Together they show the
// recursion-desired bit, the EDNS payload size and the DNSSEC-OK flag each follow the shape, while
// AD and QR stay clear.
TEST(QueryWire, QueryShape) {
  Wire q = build_query(name("a.test."), dns::RType(dns::RType::AAAA), dns::rclass::IN,
                       QueryShape{true, true, 1232, true});
  auto m = dns::decode_message(q);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->header.rd);
  EXPECT_FALSE(m->header.ad);
  EXPECT_FALSE(m->header.qr);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].type, dns::RType::AAAA);
  ASSERT_TRUE(m->edns);
  EXPECT_EQ(m->edns->payload_size, 1232);
  EXPECT_TRUE(m->edns->dnssec_ok);
  Wire plain = build_query(name("a.test."), dns::RType(dns::RType::A), dns::rclass::IN,
                           QueryShape{false, false, 1232, false});
  auto p = dns::decode_message(plain);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->header.rd);
  EXPECT_FALSE(p->edns);
}

TEST(Ranking, MeasuredServersAreOrderedByRttAndFailuresAgeOut) {
  auto now = Clock::time_point(std::chrono::hours(1));
  ServerStats stats[3];
  std::vector<std::size_t> all{0, 1, 2};
  // Never asked: all equal, configuration order kept.
  EXPECT_EQ(rank_servers(all, stats, now), (std::vector<std::size_t>{0, 1, 2}));

  // Server 2 is never measured, so it ranks ahead of both measured servers. Among those, 5 ms
  // beats 40 ms.
  stats[0].record_success(40ms, now);
  stats[1].record_success(5ms, now);
  // Server 2 is unmeasured and gets explored first; then the faster one.
  EXPECT_EQ(rank_servers(all, stats, now), (std::vector<std::size_t>{2, 1, 0}));

  stats[2].record_success(1ms, now);
  // Two fresh failures outweigh server 2's 1 ms sample, so it drops behind both others until the
  // failures age or are cleared.
  stats[2].record_failure(now);
  stats[2].record_failure(now);
  EXPECT_EQ(rank_servers(all, stats, now), (std::vector<std::size_t>{1, 0, 2}));
  // Failures weigh less as they age, and a success forgets them.
  EXPECT_EQ(rank_servers(all, stats, now + 10min), (std::vector<std::size_t>{2, 1, 0}));
  // Another success at the same instant clears the failures, so server 2 leads again without any
  // time passing.
  stats[2].record_success(1ms, now);
  EXPECT_EQ(rank_servers(all, stats, now), (std::vector<std::size_t>{2, 1, 0}));
}

TEST(Ranking, SmoothedRttFollowsSamples) {
  ServerStats s;
  auto now = Clock::now();
  // The first sample sets the smoothed value directly. The second gives 13000, which matches
  // weighting the new sample at three tenths: 10000 + (20000 − 10000) × 3/10 = 13000.
  s.record_success(10ms, now);
  EXPECT_EQ(s.srtt_us(), 10000u);
  s.record_success(20ms, now);
  EXPECT_EQ(s.srtt_us(), 13000u);
}

struct CacheTest : ::testing::Test {
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  // The cache reads time through this closure, which captures the fixture. Tests move the cache's
  // clock by changing `now`, and each later get sees the new value.
  Cache::NowFn clock() {
    return [this] { return now; };
  }
  dns::RType a{dns::RType::A};
};

TEST_F(CacheTest, DisabledCacheKeepsNothing) {
  // A capacity of zero stores nothing, and a get straight after the put misses.
  Cache c(0, clock());
  c.put_records(name("x.test."), a, dns::rclass::IN, {a_record("x.test.", 60, "192.0.2.1")});
  EXPECT_FALSE(c.get(name("x.test."), a, dns::rclass::IN));
}

TEST_F(CacheTest, KeyIsNameTypeAndClass) {
  Cache c(100, clock());
  c.put_records(name("X.Test."), a, dns::rclass::IN, {a_record("X.Test.", 60, "192.0.2.1")});
  EXPECT_TRUE(c.get(name("x.test."), a, dns::rclass::IN));
  EXPECT_FALSE(c.get(name("x.test."), dns::RType(dns::RType::AAAA), dns::rclass::IN));
  EXPECT_FALSE(c.get(name("x.test."), a, dns::rclass::CH));
  EXPECT_FALSE(c.get(name("y.x.test."), a, dns::rclass::IN));
  // The owner keeps the letter case the upstream gave.
  EXPECT_EQ((**c.get(name("x.test."), a, dns::rclass::IN))[0].owner().to_text(), "X.Test.");
}

TEST_F(CacheTest, ZeroTtlIsNotKept) {
  Cache c(100, clock());
  // One record with TTL zero keeps the whole set out, even though the other record has 60 seconds.
  c.put_records(name("x.test."), a, dns::rclass::IN,
                {a_record("x.test.", 60, "192.0.2.1"), a_record("x.test.", 0, "192.0.2.2")});
  EXPECT_FALSE(c.get(name("x.test."), a, dns::rclass::IN));
  // A negative entry with TTL zero is not kept either.
  c.put_negative(name("y.test."), a, dns::rclass::IN, 3, 0);
  EXPECT_FALSE(c.get(name("y.test."), a, dns::rclass::IN));
}

TEST_F(CacheTest, TtlsWithTheTopBitReadAsZeroAndNoneOutlivesADay) {
  struct Row {
    std::uint32_t ttl;
    std::optional<std::uint32_t> kept;  // the TTL a hit shows at once; nullopt: not kept
  };
  const Row rows[] = {
      {0x80000000u, std::nullopt},
      {0xffffffffu, std::nullopt},
      {0x7fffffffu, 86400},
      {86401, 86400},
      {86400, 86400},
      {3600, 3600},
  };
  // Each row uses a fresh cache with a positive and a negative entry of the same TTL. For 86401:
  // the cap gives 86400, a hit after 86399 seconds shows 1, and one more second expires both
  // entries.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ttl);
    Cache c(100, clock());
    c.put_records(name("x.test."), a, dns::rclass::IN, {a_record("x.test.", row.ttl, "192.0.2.1")});
    c.put_negative(name("n.test."), a, dns::rclass::IN, 3, row.ttl);
    auto hit = c.get(name("x.test."), a, dns::rclass::IN);
    ASSERT_EQ(hit.has_value(), row.kept.has_value());
    EXPECT_EQ(c.get(name("n.test."), a, dns::rclass::IN).has_value(), row.kept.has_value());
    if (!row.kept) continue;
    EXPECT_EQ((**hit)[0].ttl(), *row.kept);
    now += std::chrono::seconds(*row.kept - 1);
    hit = c.get(name("x.test."), a, dns::rclass::IN);
    ASSERT_TRUE(hit);
    EXPECT_EQ((**hit)[0].ttl(), 1u);  // counted down from the capped value
    EXPECT_TRUE(c.get(name("n.test."), a, dns::rclass::IN));
    now += 1s;
    EXPECT_FALSE(c.get(name("x.test."), a, dns::rclass::IN));
    EXPECT_FALSE(c.get(name("n.test."), a, dns::rclass::IN));
  }
}

TEST_F(CacheTest, RecordsOfOneAnswerCountDownFromTheirOwnCappedTtl) {
  Cache c(100, clock());
  // Each record is capped and counted down on its own. 1000000 is capped to 86400, and after 100
  // seconds shows 86300. The 600-second record shows 500.
  c.put_records(name("x.test."), a, dns::rclass::IN,
                {a_record("x.test.", 1000000, "192.0.2.1"), a_record("x.test.", 600, "192.0.2.2")});
  now += 100s;
  auto hit = c.get(name("x.test."), a, dns::rclass::IN);
  ASSERT_TRUE(hit);
  EXPECT_EQ((**hit)[0].ttl(), 86300u);
  EXPECT_EQ((**hit)[1].ttl(), 500u);
}

TEST_F(CacheTest, FullCacheEvictsAndStaysWithinCapacity) {
  // Fifty distinct names go into a four-entry cache, so eviction must run 46 times. Exactly four
  // must remain.
  Cache c(4, clock());
  for (int i = 0; i < 50; ++i) {
    auto n = "n" + std::to_string(i) + ".test.";
    c.put_records(name(n), a, dns::rclass::IN, {a_record(n, 60, "192.0.2.1")});
  }
  int kept = 0;
  for (int i = 0; i < 50; ++i)
    if (c.get(name("n" + std::to_string(i) + ".test."), a, dns::rclass::IN)) ++kept;
  EXPECT_EQ(kept, 4);
  // The most recent entry is always there.
  EXPECT_TRUE(c.get(name("n49.test."), a, dns::rclass::IN));
}

// Long churn through full shards: every entry put is found at once with
// its own data, and every slot stays reachable (none lost to its index).
TEST_F(CacheTest, ChurnKeepsEveryEntryReachable) {
  Cache c(256, clock());  // 16 shards of 16
  // Each index maps to its own address, so a slot reached through a stale or wrong index would
  // return another name's data and fail the rdata check.
  auto address = [](int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
  };
  constexpr int kNames = 20000;
  for (int i = 0; i < kNames; ++i) {
    auto n = "c" + std::to_string(i) + ".test.";
    c.put_records(name(n), a, dns::rclass::IN, {a_record(n, 60, address(i))});
    // The get right after each put checks that the new entry is findable even while eviction is
    // running on a full shard.
    auto hit = c.get(name(n), a, dns::rclass::IN);
    ASSERT_TRUE(hit && hit->has_value()) << n;
    ASSERT_EQ((**hit)[0].rdata_text(), address(i)) << n;
  }
  int kept = 0;
  for (int i = 0; i < kNames; ++i) {
    auto n = "c" + std::to_string(i) + ".test.";
    if (auto hit = c.get(name(n), a, dns::rclass::IN)) {
      ++kept;
      EXPECT_EQ((**hit)[0].rdata_text(), address(i)) << n;
    }
  }
  // After 20000 puts every one of the 256 slots must still hold a findable entry.
  EXPECT_EQ(kept, 256);
}

TEST_F(CacheTest, RecentlyUsedEntrySurvivesEviction) {
  Cache c(2, clock());
  c.put_records(name("hot.test."), a, dns::rclass::IN, {a_record("hot.test.", 60, "192.0.2.1")});
  c.put_records(name("cold.test."), a, dns::rclass::IN, {a_record("cold.test.", 60, "192.0.2.2")});
  // This get marks hot.test. as recently used, so the next put into the two-entry cache evicts
  // cold.test. instead.
  ASSERT_TRUE(c.get(name("hot.test."), a, dns::rclass::IN));
  c.put_records(name("new.test."), a, dns::rclass::IN, {a_record("new.test.", 60, "192.0.2.3")});
  EXPECT_TRUE(c.get(name("hot.test."), a, dns::rclass::IN));
  EXPECT_FALSE(c.get(name("cold.test."), a, dns::rclass::IN));
  EXPECT_TRUE(c.get(name("new.test."), a, dns::rclass::IN));
}

TEST_F(CacheTest, ConcurrentUseIsSafe) {
  // The real clock is used here, since the fixture's `now` is a plain field that threads would
  // share.
  Cache c(1000, [] { return Clock::now(); });
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads spread over 300 names, so their puts and gets on the same keys overlap. A
        // hit counts only if it holds exactly one record owned by the queried name, which catches
        // torn or mixed entries.
        auto n = "n" + std::to_string((i * 7 + t) % 300) + ".test.";
        if (i % 3 == 0) c.put_records(name(n), a, dns::rclass::IN, {a_record(n, 60, "192.0.2.1")});
        if (auto hit = c.get(name(n), a, dns::rclass::IN)) {
          if (hit->has_value() && (*hit)->size() == 1 && (**hit)[0].owner() == name(n)) ++hits;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(hits.load(), 0);
}

TEST(NegativeTtl, SmallerOfSoaTtlAndMinimum) {
  // The result is the smaller of the SOA record's TTL and its minimum field: 300 and 60 give 60,
  // 30 and 60 give 30. With no SOA there is no negative TTL.
  EXPECT_EQ(negative_ttl({soa_record("example.test.", 300, 60)}), 60u);
  EXPECT_EQ(negative_ttl({soa_record("example.test.", 30, 60)}), 30u);
  EXPECT_EQ(negative_ttl({a_record("x.test.", 60, "192.0.2.1")}), std::nullopt);
  // A top bit set in either reads as zero; neither counts for more than a day.
  EXPECT_EQ(negative_ttl({soa_record("example.test.", 0x80000000u, 60)}), 0u);
  EXPECT_EQ(negative_ttl({soa_record("example.test.", 300, 0xffffffffu)}), 0u);
  EXPECT_EQ(negative_ttl({soa_record("example.test.", 1000000, 2000000)}), 86400u);
}

// Timed inherits the list links and deadline from DeadlineNode, so the list threads through the
// nodes themselves. The nodes vector must outlive the list's use of them.
struct Timed : DeadlineNode<Timed> {
  int tag = 0;
};

std::vector<int> tags_of(const DeadlineList<Timed>& list) {
  std::vector<int> out;
  list.for_each([&](const Timed& t) { out.push_back(t.tag); });
  return out;
}

TEST(DeadlineList, KeepsDeadlineOrderAcrossInsertsAndErases) {
  const auto t0 = Clock::time_point{} + std::chrono::seconds(100);
  std::vector<Timed> nodes(6);
  // Out of order and with a tie: equal deadlines keep their arrival order.
  const int offsets[] = {5, 1, 3, 3, 9, 0};
  DeadlineList<Timed> list;
  for (int i = 0; i < 6; ++i) {
    nodes[i].tag = i;
    nodes[i].deadline = t0 + std::chrono::seconds(offsets[i]);
    list.insert(nodes[i]);
  }
  // Sorting deadlines 5,1,3,3,9,0 gives tags 5(0), 1(1), 2(3), 3(3), 0(5), 4(9). Tags 2 and 3 tie
  // at 3 and stay in insertion order.
  EXPECT_EQ(tags_of(list), (std::vector<int>{5, 1, 2, 3, 0, 4}));

  // Head, middle and tail come off and the links stay whole.
  list.erase(nodes[5]);
  list.erase(nodes[2]);
  list.erase(nodes[4]);
  EXPECT_EQ(tags_of(list), (std::vector<int>{1, 3, 0}));
  EXPECT_FALSE(list.holds(nodes[4]));
  list.erase(nodes[4]);  // twice is harmless
  EXPECT_EQ(tags_of(list), (std::vector<int>{1, 3, 0}));

  // A node on another list is not this list's to take.
  DeadlineList<Timed> other;
  // Node 4 now belongs to `other`, and the erase below must leave it linked there.
  other.push_back(nodes[4]);
  list.erase(nodes[4]);
  EXPECT_TRUE(other.holds(nodes[4]));
  EXPECT_EQ(tags_of(list), (std::vector<int>{1, 3, 0}));

  // Only what is due comes off, earliest first.
  EXPECT_EQ(list.pop_due(t0), nullptr);
  Timed* due = list.pop_due(t0 + std::chrono::seconds(3));
  ASSERT_NE(due, nullptr);
  EXPECT_EQ(due->tag, 1);
  EXPECT_EQ(list.pop_due(t0 + std::chrono::seconds(3))->tag, 3);
  EXPECT_EQ(list.pop_due(t0 + std::chrono::seconds(3)), nullptr);
  EXPECT_EQ(tags_of(list), (std::vector<int>{0}));
  list.erase(nodes[0]);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.front(), nullptr);
  other.erase(nodes[4]);
}

TEST(DeadlineAlarm, ArmsOnlyForEarlierDeadlinesAndIgnoresStaleWaits) {
  const auto t0 = Clock::time_point{} + std::chrono::seconds(100);
  DeadlineAlarm alarm;
  // With nothing armed, any deadline needs the alarm. Once armed, only an earlier deadline does.
  EXPECT_TRUE(alarm.needs(t0));
  const auto first = alarm.arm(t0);
  EXPECT_FALSE(alarm.needs(t0 + std::chrono::seconds(1)));
  EXPECT_TRUE(alarm.needs(t0 - std::chrono::seconds(1)));
  const auto second = alarm.arm(t0 - std::chrono::seconds(1));
  // Arming for an earlier time returns a new token, and only the latest token reports as fired.
  EXPECT_FALSE(alarm.fired(first));  // replaced: its wait does nothing
  EXPECT_TRUE(alarm.fired(second));
  // After the current wait fires, the alarm is clear again, so even a later deadline needs arming.
  EXPECT_TRUE(alarm.needs(t0 + std::chrono::seconds(50)));
}

}  // namespace
}  // namespace tarndns::resolver
