// Concurrent identical misses: one upstream query, every caller answered;
// a follower that waits with a deadline leaves at it; the lookups waiting
// on the servers are bounded, merged twins not counted.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "miss_merge.hpp"
#include "resolver_test_support.hpp"

namespace tarndns::resolver {
namespace {

using namespace testing;

struct MissMergeTest : ::testing::Test {
  asio::io_context io;
  FakeNetwork net;
  NameServer upstream = server("192.0.2.1", Protocol::Udp);

  std::unique_ptr<Resolver> make(std::size_t cache = 0, std::size_t in_flight = 0) {
    ResolverOptions o;
    o.timeout = 2s;
    o.cache_size = cache;
    o.max_lookups_in_flight = in_flight;
    return std::make_unique<Resolver>(io.get_executor(), std::vector<NameServer>{upstream}, o, net.maker());
  }

  // Starts every lookup before any answer can come; waits for all of them.
  std::vector<LookupResult> together(Resolver& r,
                                     const std::vector<std::pair<std::string, std::uint16_t>>& qs) {
    std::vector<asio::awaitable<LookupResult>> lookups;
    for (auto& [n, t] : qs) lookups.push_back(r.lookup(name(n), dns::RType(t)));
    return run_all_until_done(io, std::move(lookups));
  }
};

std::size_t asked_for(FakeServer& s, std::uint16_t type) {
  std::lock_guard l(s.mutex);
  std::size_t n = 0;
  for (auto& q : s.queries)
    if (dns::decode_message(q)->questions.front().type == dns::RType(type)) ++n;
  return n;
}

TEST_F(MissMergeTest, IdenticalMissesShareOneQueryAndOthersDoNot) {
  auto f = net.add(upstream, delayed(30ms, [](dns::Message& m) {
                     const auto& q = m.questions.front();
                     if (q.type == dns::RType(dns::RType::A))
                       m.answers = {*dns::make_a(q.name, 60, "192.0.2.10")};
                     else
                       m.header.rcode = 3;
                   }));
  auto r = make();
  // Same question in any letter case merges; another type or name does not.
  auto results = together(*r, {{"www.example.test.", dns::RType::A},
                               {"WWW.Example.TEST.", dns::RType::A},
                               {"www.example.test.", dns::RType::A},
                               {"www.example.test.", dns::RType::AAAA},
                               {"mail.example.test.", dns::RType::A}});
  ASSERT_EQ(results.size(), 5u);
  for (std::size_t i : {0u, 1u, 2u, 4u}) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().display();
    ASSERT_EQ(results[i]->size(), 1u);
  }
  EXPECT_EQ(results[1]->front().owner().to_text(), "www.example.test.");
  ASSERT_FALSE(results[3]);
  EXPECT_EQ(results[3].error().kind, LookupError::Kind::NoRecords);
  EXPECT_EQ(f->calls(), 3u);
  EXPECT_EQ(asked_for(*f, dns::RType::A), 2u);

  // Once the flight has landed, the next miss (no cache here) asks again.
  auto again = together(*r, {{"www.example.test.", dns::RType::A}});
  ASSERT_TRUE(again[0]);
  EXPECT_EQ(f->calls(), 4u);
}

TEST_F(MissMergeTest, FollowersGetTheLeadersFailure) {
  auto f = net.add(upstream, [](const Wire&, Clock::time_point) -> asio::awaitable<Exchange> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::unexpected(ChannelError{ChannelError::Kind::Other, "connection refused by name server"});
  });
  auto r = make();
  auto results = together(*r, {{"down.example.test.", dns::RType::A},
                               {"down.example.test.", dns::RType::A},
                               {"down.example.test.", dns::RType::A}});
  for (auto& res : results) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().display(), "connection refused by name server");
  }
  // Two attempts of the one lookup, none of the followers'.
  EXPECT_EQ(f->calls(), 2u);
}

TEST_F(MissMergeTest, ManyThreadsMissingOneNameAskOnce) {
  auto f = net.add(upstream, delayed(50ms, with_answers({a_record("hot.example.test.", 60, "192.0.2.7")})));
  auto r = make(/*cache=*/100);
  std::vector<std::future<LookupResult>> futures;
  for (int i = 0; i < 64; ++i)
    futures.push_back(asio::co_spawn(io, r->lookup(name("hot.example.test."), dns::RType(dns::RType::A)),
                                     asio::use_future));
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([this] { io.run_for(3s); });
  for (auto& fu : futures) {
    if (fu.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a lookup never ended";
      break;
    }
    auto res = fu.get();
    EXPECT_TRUE(res && res->front().rdata_text() == "192.0.2.7");
  }
  io.stop();
  for (auto& w : workers) w.join();
  EXPECT_EQ(f->calls(), 1u);
}

TEST_F(MissMergeTest, LookupsWaitingOnTheServersAreBoundedButTwinsAndHitsAreNot) {
  auto f = net.add(upstream, delayed(50ms, [](dns::Message& m) {
                     m.answers = {*dns::make_a(m.questions.front().name, 60, "192.0.2.10")};
                   }));
  auto r = make(/*cache=*/100, /*in_flight=*/2);
  ASSERT_TRUE(together(*r, {{"cached.example.test.", dns::RType::A}})[0]);
  // Two misses take both places; the twin of one merges with it and the
  // cached name is answered; a third miss is refused at once.
  auto results = together(*r, {{"one.example.test.", dns::RType::A},
                               {"two.example.test.", dns::RType::A},
                               {"one.example.test.", dns::RType::A},
                               {"three.example.test.", dns::RType::A},
                               {"cached.example.test.", dns::RType::A}});
  for (std::size_t i : {0u, 1u, 2u, 4u}) EXPECT_TRUE(results[i]) << i << ": " << results[i].error().display();
  ASSERT_FALSE(results[3]);
  EXPECT_EQ(results[3].error().kind, LookupError::Kind::Other);
  EXPECT_EQ(results[3].error().cause, FailureCause::Overloaded);
  EXPECT_EQ(results[3].error().display(), "too many lookups waiting on upstream servers");
  EXPECT_EQ(f->calls(), 3u);  // cached, one, two
  // The places are given back when the lookups end.
  auto again = together(*r, {{"three.example.test.", dns::RType::A}, {"four.example.test.", dns::RType::A}});
  EXPECT_TRUE(again[0] && again[1]);
}

TEST(MergedWait, AFollowerLeavesAtItsDeadlineWhileOthersWaitOn) {
  using Merger = BasicMissMerger<int>;
  asio::io_context io;
  Merger merger;
  const auto n = name("keys.example.test.");
  const dns::RType type(dns::RType::DNSKEY);
  auto leader = std::make_unique<Merger::Ticket>(merger, n, type, dns::rclass::IN);
  ASSERT_TRUE(leader->leads());
  struct Wait {
    bool done = false;
    std::optional<int> result;
  };
  auto follow = [&](Wait& w, std::chrono::milliseconds patience) {
    asio::co_spawn(
        io,
        [&, patience]() -> asio::awaitable<void> {
          Merger::Ticket t(merger, n, type, dns::rclass::IN);
          EXPECT_FALSE(t.leads());
          w.result = co_await t.wait_until(Clock::now() + patience);
          w.done = true;
        },
        asio::detached);
  };
  auto run = [&](std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  };
  Wait impatient, patient, untimed;
  follow(impatient, 20ms);
  follow(patient, 10s);
  run(200ms);
  EXPECT_TRUE(impatient.done);
  EXPECT_FALSE(impatient.result);
  EXPECT_FALSE(patient.done);
  leader->finish(7);
  run(100ms);
  ASSERT_TRUE(patient.done);
  EXPECT_EQ(patient.result, 7);

  // A leader gone without a result ends every wait, timed or not, with none.
  leader = std::make_unique<Merger::Ticket>(merger, n, type, dns::rclass::IN);
  ASSERT_TRUE(leader->leads());
  patient = {};
  follow(patient, 10s);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Merger::Ticket t(merger, n, type, dns::rclass::IN);
        untimed.result = co_await t.wait();
        untimed.done = true;
      },
      asio::detached);
  run(50ms);
  leader.reset();
  run(100ms);
  EXPECT_TRUE(patient.done && untimed.done);
  EXPECT_FALSE(patient.result);
  EXPECT_FALSE(untimed.result);
}

// Flights of different questions whose hashes pick one slot: the first
// holds the slot, the second meets its twins in the shard's list; each
// follower gets its own question's result.
TEST(MergedWait, QuestionsSharingASlotLandApart) {
  using Merger = BasicMissMerger<int>;
  const dns::RType type(dns::RType::A);
  const auto first = name("slot0.example.test.");
  std::optional<dns::Name> second;
  for (int i = 1; !second && i < 100000; ++i) {
    auto candidate = name("slot" + std::to_string(i) + ".example.test.");
    if (Merger::slot_of(candidate, type, dns::rclass::IN) == Merger::slot_of(first, type, dns::rclass::IN))
      second = candidate;
  }
  ASSERT_TRUE(second);

  asio::io_context io;
  Merger merger;
  auto in_slot = std::make_unique<Merger::Ticket>(merger, first, type, dns::rclass::IN);
  auto in_list = std::make_unique<Merger::Ticket>(merger, *second, type, dns::rclass::IN);
  ASSERT_TRUE(in_slot->leads());
  ASSERT_TRUE(in_list->leads());
  std::optional<int> got_first, got_second;
  auto follow = [&](const dns::Name& n, std::optional<int>& out) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Merger::Ticket t(merger, n, type, dns::rclass::IN);
          EXPECT_FALSE(t.leads());
          out = co_await t.wait();
        },
        asio::detached);
  };
  follow(first, got_first);
  follow(*second, got_second);
  io.run_for(50ms);
  in_list->finish(2);
  in_slot->finish(1);
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(got_first, 1);
  EXPECT_EQ(got_second, 2);

  // Both landed: the slot is free again, for either question.
  in_list.reset();
  in_slot.reset();
  Merger::Ticket again(merger, *second, type, dns::rclass::IN);
  EXPECT_TRUE(again.leads());
  Merger::Ticket other(merger, first, type, dns::rclass::IN);
  EXPECT_TRUE(other.leads());
}

// Leaders landing and followers joining and leaving on several threads at
// once, on three questions of one slot and one of another (ThreadSanitizer
// watches this one).
TEST(MergedWait, TicketsOnManyThreadsJoinLeaveAndLand) {
  using Merger = BasicMissMerger<int>;
  const dns::RType type(dns::RType::A);
  std::vector<dns::Name> names{name("hot.example.test.")};
  for (int i = 0; names.size() < 3 && i < 100000; ++i) {
    auto candidate = name("c" + std::to_string(i) + ".example.test.");
    if (Merger::slot_of(candidate, type, dns::rclass::IN) == Merger::slot_of(names[0], type, dns::rclass::IN))
      names.push_back(candidate);
  }
  names.push_back(name("elsewhere.example.test."));
  ASSERT_EQ(names.size(), 4u);
  Merger merger;
  std::atomic<int> led{0}, followed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        Merger::Ticket ticket(merger, names[static_cast<std::size_t>(i + t) % names.size()], type,
                              dns::rclass::IN);
        if (ticket.leads()) {
          ++led;
          if (i % 2 == 0) ticket.finish(i);  // else dropped unfinished
        } else {
          ++followed;  // dropped while its flight runs: it leaves
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(led + followed, 20000);
  // Every flight has landed: each question leads again.
  for (const auto& n : names) EXPECT_TRUE(Merger::Ticket(merger, n, type, dns::rclass::IN).leads());
}

}  // namespace
}  // namespace tarndns::resolver
