// Concurrent identical misses: one upstream query, every caller answered.

#include <gtest/gtest.h>

#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "resolver_test_support.hpp"

namespace tarndns::resolver {
namespace {

using namespace testing;

struct MissMergeTest : ::testing::Test {
  asio::io_context io;
  FakeNetwork net;
  NameServer upstream = server("192.0.2.1", Protocol::Udp);

  std::unique_ptr<Resolver> make(std::size_t cache = 0) {
    ResolverOptions o;
    o.timeout = 2s;
    o.cache_size = cache;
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

}  // namespace
}  // namespace tarndns::resolver
