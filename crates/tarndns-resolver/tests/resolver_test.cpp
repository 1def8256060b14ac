// The lookup's behaviour against scripted fake servers: racing, attempts,
// TC to TCP, datagram to stream fallback, answer checks and caching.

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "resolver_test_support.hpp"

namespace tarndns::resolver {
namespace {

using namespace testing;

// Each test owns its io_context and fake network; fake_now is the clock the resolver reads through
// options().now, so cached entries age only when a test advances it, while timeouts and deadlines
// still run on the real Clock.
struct ResolverTest : ::testing::Test {
  asio::io_context io;
  FakeNetwork net;
  // Starts one hour past the clock's epoch; tests add to it to age cached entries.
  Clock::time_point fake_now = Clock::time_point(std::chrono::hours(1));

  // Every resolver built here gets a 300 ms timeout; the default cache size 0 sends each lookup to
  // the servers, and a size such as 128 turns caching on.
  ResolverOptions options(std::size_t cache = 0) {
    ResolverOptions o;
    o.timeout = 300ms;
    o.cache_size = cache;
    // The lambda captures the fixture, so later changes to fake_now are seen by resolvers already
    // built.
    o.now = [this] { return fake_now; };
    return o;
  }
  // Channels come from the fixture's FakeNetwork, so only servers added to net can be reached; any
  // other address, port and protocol gets no channel.
  std::unique_ptr<Resolver> make(std::vector<NameServer> servers, ResolverOptions o) {
    return std::make_unique<Resolver>(io.get_executor(), std::move(servers), std::move(o), net.maker());
  }
  LookupResult lookup(Resolver& r, std::string_view n, std::uint16_t type = dns::RType::A) {
    // run_until_done drives io until this lookup's result is ready; other handlers may still be
    // queued at that point.
    auto result = run_until_done(io, r.lookup(name(n), dns::RType(type)));
    io.poll();  // let requests that were started alongside get going
    return result;
  }
};

// Renders each record as owner and rdata text, in the order given, so tests compare whole answers
// including their order.
std::vector<std::string> texts(const std::vector<dns::Record>& records) {
  std::vector<std::string> out;
  for (auto& r : records) out.push_back(r.owner().to_text() + " " + r.rdata_text());
  return out;
}

// A SERVFAIL from one server of the pair does not end the lookup: the other server's later answer
// is used, and neither server is asked twice.
TEST_F(ResolverTest, FirstUsableAnswerOfTheParallelPairWins) {
  auto a = server("192.0.2.1", Protocol::Udp), b = server("192.0.2.2", Protocol::Udp);
  // The first server fails at once with SERVFAIL; the second answers later.
  auto fa = net.add(a, reply(with_rcode(2)));
  // The 20 ms delay makes sure the failure arrives first.
  auto fb = net.add(b, delayed(20ms, with_answers({a_record("www.example.test.", 60, "192.0.2.10")})));
  auto r = make({a, b}, options());
  auto result = lookup(*r, "www.example.test.");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(texts(*result), std::vector<std::string>{"www.example.test. 192.0.2.10"});
  EXPECT_EQ(fa->calls(), 1u);
  EXPECT_EQ(fb->calls(), 1u);
}

// The lookup returns as soon as one answer is usable; the silent server's request is still pending
// when the result comes back.
TEST_F(ResolverTest, SilentServerDoesNotHoldUpTheAnswer) {
  auto a = server("192.0.2.1", Protocol::Udp), b = server("192.0.2.2", Protocol::Udp);
  auto fa = net.add(a, silent());
  auto fb = net.add(b, reply(with_answers({a_record("www.example.test.", 60, "192.0.2.20")})));
  auto o = options();
  o.timeout = 30s;  // the lookup must not wait for it
  auto r = make({a, b}, o);
  auto result = lookup(*r, "www.example.test.");
  ASSERT_TRUE(result);
  EXPECT_EQ(texts(*result), std::vector<std::string>{"www.example.test. 192.0.2.20"});
  // It was still asked once, in parallel with b.
  EXPECT_EQ(fa->calls(), 1u);
}

// With three servers that all answer, one lookup sends two requests in total.
TEST_F(ResolverTest, OnlyTheTwoBestServersAreAskedWhileTheyAnswer) {
  auto a = server("192.0.2.1", Protocol::Udp), b = server("192.0.2.2", Protocol::Udp),
       c = server("192.0.2.3", Protocol::Udp);
  auto ok = reply(with_answers({a_record("www.example.test.", 60, "192.0.2.10")}));
  auto fa = net.add(a, ok), fb = net.add(b, ok), fc = net.add(c, ok);
  auto r = make({a, b, c}, options());
  ASSERT_TRUE(lookup(*r, "www.example.test."));
  EXPECT_EQ(fa->calls() + fb->calls() + fc->calls(), 2u);
}

// Channel errors lower a server's rank. First lookup: a and b are asked, both fail, then c
// answers. Second lookup: c plus one of a or b, so a and b together reach 2 + 1 = 3 calls.
TEST_F(ResolverTest, ServersThatFailRankBehindThoseThatAnswer) {
  auto a = server("192.0.2.1", Protocol::Udp), b = server("192.0.2.2", Protocol::Udp),
       c = server("192.0.2.3", Protocol::Udp);
  auto fa = net.add(a, fail(ChannelError::Kind::Other, "connection refused by name server"));
  auto fb = net.add(b, fail(ChannelError::Kind::Other, "connection refused by name server"));
  auto fc = net.add(c, reply(with_answers({a_record("www.example.test.", 60, "192.0.2.10")})));
  auto r = make({a, b, c}, options());
  ASSERT_TRUE(lookup(*r, "www.example.test."));  // a and b fail, then c answers
  EXPECT_EQ(fc->calls(), 1u);
  ASSERT_TRUE(lookup(*r, "www.example.test."));
  // Now c leads the ranking and is asked together with one of the others.
  EXPECT_EQ(fc->calls(), 2u);
  EXPECT_EQ(fa->calls() + fb->calls(), 3u);
}

// With default options, a round whose only server failed quickly is run once more: the handler
// fails on call 0 and answers on call 1, giving two calls.
TEST_F(ResolverTest, FailedRoundIsRepeatedOnce) {
  auto a = server("192.0.2.1", Protocol::Tcp);
  int n = 0;
  auto fa = net.add(a, [&n](const Wire& q, Clock::time_point) -> asio::awaitable<Exchange> {
    // n counts calls across both rounds; the first one fails.
    if (n++ == 0) co_return std::unexpected(ChannelError{ChannelError::Kind::Other, "connection reset"});
    co_return answer_to(q, with_answers({a_record("www.example.test.", 60, "192.0.2.10")}));
  });
  auto r = make({a}, options());
  EXPECT_TRUE(lookup(*r, "www.example.test."));
  EXPECT_EQ(fa->calls(), 2u);

  // A round that ran out the lookup's time is not repeated.
  auto b = server("192.0.2.2", Protocol::Tcp);
  // silent waits out the lookup's deadline, so the first round leaves no time for a second: one
  // call and a Timeout.
  auto fb = net.add(b, silent());
  auto r2 = make({b}, options());
  auto result = lookup(*r2, "www.example.test.");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LookupError::Kind::Timeout);
  EXPECT_EQ(fb->calls(), 1u);
}

// With attempts set to 2, every exchange gets the same deadline, at most the timeout after the
// lookup began, whether it is a first UDP request, a TCP fallback or a second round.
TEST_F(ResolverTest, AttemptsAndServersOfALookupShareOneDeadline) {
  using Handler = FakeServer::Handler;
  // Each exchange's deadline, and the handler behind it.
  struct Recorded {
    // Deadlines in call order, across all calls this wrapper served.
    std::vector<Clock::time_point> deadlines;
    // The returned handler captures this, so the Recorded must outlive every exchange; both live
    // to the end of the loop iteration.
    Handler wrap(Handler inner) {
      return [this, inner](const Wire& q, Clock::time_point deadline) -> asio::awaitable<Exchange> {
        deadlines.push_back(deadline);
        co_return co_await inner(q, deadline);
      };
    }
  };
  // A quick channel failure, unlike silent, which spends the whole deadline.
  const auto refused = fail(ChannelError::Kind::Other, "connection refused by name server");
  struct Case {
    const char* what;
    Handler udp, tcp;
    std::size_t udp_calls, tcp_calls;
    LookupError::Kind kind;
  };
  // In the last case each of two rounds asks UDP and then TCP, giving 2 and 2 calls; the lookup
  // ends as Other, no exchange having timed out.
  const Case cases[] = {
      // A UDP timeout spends the lookup's time: no TCP entry, no second round.
      {"silent on both", silent(), silent(), 1, 0, LookupError::Kind::Timeout},
      // A quick UDP failure leaves time for TCP, which then spends it.
      {"udp refused, tcp silent", refused, silent(), 1, 1, LookupError::Kind::Timeout},
      // Quick failures leave time for every attempt, at one deadline.
      {"refused on both", refused, refused, 2, 2, LookupError::Kind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh network per case keeps call counts from carrying over between cases.
    FakeNetwork local;
    Recorded udp_seen, tcp_seen;
    // Same address, different protocol: FakeNetwork keys include the protocol, so these are two
    // separate fake servers.
    auto udp = server("192.0.2.1", Protocol::Udp), tcp = server("192.0.2.1", Protocol::Tcp);
    auto fu = local.add(udp, udp_seen.wrap(c.udp));
    auto ft = local.add(tcp, tcp_seen.wrap(c.tcp));
    auto o = options();
    o.attempts = 2;
    Resolver r(io.get_executor(), {udp, tcp}, o, local.maker());
    const auto before = Clock::now();
    auto result = lookup(r, "www.example.test.");
    const auto took = Clock::now() - before;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
    EXPECT_EQ(fu->calls(), c.udp_calls);
    EXPECT_EQ(ft->calls(), c.tcp_calls);
    std::vector<Clock::time_point> all = udp_seen.deadlines;
    all.insert(all.end(), tcp_seen.deadlines.begin(), tcp_seen.deadlines.end());
    ASSERT_FALSE(all.empty());
    for (auto d : all) EXPECT_EQ(d, all.front()) << "every exchange ends with the lookup";
    // The 50 ms slack covers the time between taking before and the lookup fixing its deadline.
    EXPECT_LE(all.front(), before + o.timeout + 50ms);
    // With the 300 ms timeout, took must stay under 600 ms even in the case with four exchanges.
    EXPECT_LT(took, 2 * o.timeout) << "the timeout bounds the whole lookup";
  }
}

// A negative rcode from a server is an answer, not a channel failure: one call, and the error
// carries the rcode.
TEST_F(ResolverTest, NegativeAnswerIsNotRetried) {
  auto a = server("192.0.2.1", Protocol::Tcp);
  auto fa = net.add(a, reply(with_rcode(5)));
  auto r = make({a}, options());
  auto result = lookup(*r, "www.example.test.");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LookupError::Kind::NoRecords);
  EXPECT_EQ(result.error().rcode, 5);
  EXPECT_EQ(fa->calls(), 1u);
}

TEST_F(ResolverTest, TruncatedUdpAnswerIsAskedAgainOverTcpAtTheSameServer) {
  auto udp = server("192.0.2.1", Protocol::Udp);
  auto tcp = server("192.0.2.1", Protocol::Tcp);
  // Setting tc on an otherwise empty reply marks the UDP answer as truncated.
  auto fu = net.add(udp, reply([](dns::Message& m) { m.header.tc = true; }));
  // net has a TCP server at the same address and port 53, so the TCP channel the resolver makes
  // for itself reaches this handler.
  auto ft = net.add(tcp, reply(with_answers({a_record("big.example.test.", 60, "192.0.2.30"),
                                             a_record("big.example.test.", 60, "192.0.2.31")})));
  auto r = make({udp}, options());  // no TCP entry: the resolver adds its own
  auto result = lookup(*r, "big.example.test.");
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->size(), 2u);
  EXPECT_EQ(fu->calls(), 1u);
  // Bytes 0 and 1 of a DNS message hold its id, so comparing from offset 2 checks that flags and
  // question match exactly; queries[0] must exist for that.
  ASSERT_EQ(ft->calls(), 1u);
  // Same question, fresh id.
  EXPECT_EQ(std::vector<std::uint8_t>(ft->queries[0].begin() + 2, ft->queries[0].end()),
            std::vector<std::uint8_t>(fu->queries[0].begin() + 2, fu->queries[0].end()));
}

// A UDP channel timeout moves the lookup on to the listed TCP entry at the same address.
TEST_F(ResolverTest, StreamServersAreAskedAfterDatagramErrors) {
  auto udp = server("192.0.2.1", Protocol::Udp), tcp = server("192.0.2.1", Protocol::Tcp);
  auto fu = net.add(udp, fail(ChannelError::Kind::Timeout, "request timed out"));
  auto ft = net.add(tcp, reply(with_answers({a_record("www.example.test.", 60, "192.0.2.10")})));
  auto r = make({udp, tcp}, options());
  EXPECT_TRUE(lookup(*r, "www.example.test."));
  EXPECT_EQ(ft->calls(), 1u);
}

// A negative answer ends the lookup only when it carries an SOA and its server is trusted for
// negatives; otherwise the TCP entry is asked too, and its identical negative is reported.
TEST_F(ResolverTest, TrustedNegativeAnswerWithSoaIsFinal) {
  struct Case {
    bool soa;
    bool trust;
    std::size_t tcp_calls;
  };
  // Cases: SOA and trusted gives no TCP call; no SOA gives one; untrusted gives one.
  for (auto c : {Case{true, true, 0}, Case{false, true, 1}, Case{true, false, 1}}) {
    FakeNetwork local;
    auto udp = server("192.0.2.1", Protocol::Udp, 53, c.trust),
         tcp = server("192.0.2.1", Protocol::Tcp, 53, c.trust);
    local.add(udp, reply(with_rcode(3, c.soa)));
    auto ft = local.add(tcp, reply(with_rcode(3, c.soa)));
    Resolver r(io.get_executor(), {udp, tcp}, options(), local.maker());
    auto result = lookup(r, "nope.example.test.");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, LookupError::Kind::NoRecords);
    EXPECT_EQ(result.error().rcode, 3);
    EXPECT_EQ(result.error().has_soa, c.soa);
    EXPECT_EQ(ft->calls(), c.tcp_calls) << "soa=" << c.soa << " trust=" << c.trust;
  }
}

// A UDP timeout followed by a refused TCP connection is reported as Timeout, not as the TCP error.
TEST_F(ResolverTest, DeadDatagramServerWithRefusedStreamReportsTimeout) {
  auto udp = server("192.0.2.1", Protocol::Udp), tcp = server("192.0.2.1", Protocol::Tcp);
  net.add(udp, fail(ChannelError::Kind::Timeout, "request timed out"));
  net.add(tcp, fail(ChannelError::Kind::Other, "tcp connect: Connection refused"));
  auto r = make({udp, tcp}, options());
  auto result = lookup(*r, "www.example.test.");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LookupError::Kind::Timeout);
}

// Each case changes one byte of an otherwise matching answer, and every variant must fail as a
// Protocol error rather than be accepted.
TEST_F(ResolverTest, AnswerToAnotherQuestionIsRejected) {
  auto a = server("192.0.2.1", Protocol::Tcp);
  struct Case {
    const char* what;
    std::function<void(Wire&)> spoil;
  };
  // Offsets follow the DNS wire layout: bytes 0-1 are the id, byte 2 carries the QR flag as its
  // top bit, the 12-byte header ends at 11, and the question name starts at 12, so 13 is its first
  // letter and 12 + 18 + 1 the low byte of the question type.
  std::vector<Case> cases = {
      {"id", [](Wire& w) { w[1] ^= 0xff; }},
      {"name", [](Wire& w) { w[13] = 'x'; }},
      {"type", [](Wire& w) { w[12 + 18 + 1] = 28; }},  // "\3www\7example\4test\0" is 18 bytes
      {"not a response", [](Wire& w) { w[2] &= 0x7f; }},
  };
  for (auto& c : cases) {
    FakeNetwork local;
    // The handler captures c by reference; c stays in cases for the whole loop, past each lookup.
    local.add(a, [&c](const Wire& q, Clock::time_point) -> asio::awaitable<Exchange> {
      auto w = answer_to(q, with_answers({a_record("www.example.test.", 60, "192.0.2.66")}));
      c.spoil(w);
      co_return w;
    });
    Resolver r(io.get_executor(), {a}, options(), local.maker());
    auto result = lookup(r, "www.example.test.");
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, LookupError::Kind::Protocol) << c.what;
  }
}

// An empty server list, and a list whose only server gets no channel, both fail as Other with the
// texts checked below.
TEST_F(ResolverTest, GroupWithoutServersOrTransports) {
  auto r = make({}, options());
  auto result = lookup(*r, "www.example.test.");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LookupError::Kind::Other);
  EXPECT_EQ(result.error().display(), "No connections available");

  // The maker returns nullptr for this server, which is the no-transport case.
  auto tls = server("192.0.2.1", Protocol::Tls, 853);  // the fake network has no such server
  auto r2 = make({tls}, options());
  auto result2 = lookup(*r2, "www.example.test.");
  ASSERT_FALSE(result2);
  EXPECT_EQ(result2.error().kind, LookupError::Kind::Other);
  EXPECT_EQ(result2.error().display(), "protocol not available: DNS-over-TLS");
}

// The CNAME and the A record come back in the order the server sent them.
TEST_F(ResolverTest, CnameChainIsKeptInServerOrder) {
  auto a = server("192.0.2.1", Protocol::Udp);
  auto cname = *dns::make_cname(name("alias.example.test."), 60, "www.example.test.");
  net.add(a, reply(with_answers({cname, a_record("www.example.test.", 60, "192.0.2.10")})));
  auto r = make({a}, options());
  auto result = lookup(*r, "alias.example.test.");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].type(), dns::RType::CNAME);
  EXPECT_EQ((*result)[1].type(), dns::RType::A);
}

TEST_F(ResolverTest, QueriesCarryEdnsAndRdButNotAd) {
  auto a = server("192.0.2.1", Protocol::Udp);
  auto fa = net.add(a, reply(with_answers({a_record("www.example.test.", 60, "192.0.2.10")})));
  auto r = make({a}, options());
  ASSERT_TRUE(lookup(*r, "www.example.test."));
  // Decodes the first query sent: recursion desired must be set, AD clear, and an EDNS record of
  // version 0 with DNSSEC OK clear must be present.
  auto q = dns::decode_message(fa->queries.at(0));
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->header.rd);
  EXPECT_FALSE(q->header.ad);
  ASSERT_TRUE(q->edns);
  EXPECT_EQ(q->edns->version, 0);
  EXPECT_FALSE(q->edns->dnssec_ok);
}

// Cached records return with their TTLs reduced by the time elapsed on fake_now, and the entry
// expires with its smallest TTL: after 10 s, 60 and 100 become 50 and 90; at 60 s the 60-second
// record is spent and the server is asked again.
TEST_F(ResolverTest, CachedAnswerCountsItsTtlDown) {
  auto a = server("192.0.2.1", Protocol::Udp);
  auto fa = net.add(a, reply(with_answers({a_record("www.example.test.", 60, "192.0.2.10"),
                                           a_record("www.example.test.", 100, "192.0.2.11")})));
  auto r = make({a}, options(128));
  ASSERT_TRUE(lookup(*r, "www.example.test."));
  fake_now += 10s;
  auto hit = lookup(*r, "WWW.Example.TEST.");  // the key ignores letter case
  ASSERT_TRUE(hit);
  EXPECT_EQ(fa->calls(), 1u);
  EXPECT_EQ((*hit)[0].ttl(), 50u);
  EXPECT_EQ((*hit)[1].ttl(), 90u);
  fake_now += 50s;  // the smallest TTL has run out
  ASSERT_TRUE(lookup(*r, "www.example.test."));
  EXPECT_EQ(fa->calls(), 2u);
  // Another type is another entry.
  ASSERT_TRUE(lookup(*r, "www.example.test.", dns::RType::AAAA));
  EXPECT_EQ(fa->calls(), 3u);
}

TEST_F(ResolverTest, FreshAndCachedAnswersShowTheSameUsableTtls) {
  auto a = server("192.0.2.1", Protocol::Udp);
  auto fa = net.add(a, reply(with_answers({a_record("www.example.test.", 0xffffffffu, "192.0.2.10")})));
  auto b = server("192.0.2.2", Protocol::Udp);
  auto fb = net.add(b, reply(with_answers({a_record("www.example.test.", 1000000, "192.0.2.20")})));
  auto ra = make({a}, options(128));
  auto rb = make({b}, options(128));

  // The top bit set: zero, for the caller as for the cache.
  auto fresh = lookup(*ra, "www.example.test.");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)[0].ttl(), 0u);
  ASSERT_TRUE(lookup(*ra, "www.example.test."));
  // A zero TTL leaves nothing to reuse, so the second lookup reaches the server again.
  EXPECT_EQ(fa->calls(), 2u);

  // Over a day: a day, fresh, and counted down from there once cached.
  fresh = lookup(*rb, "www.example.test.");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)[0].ttl(), 86400u);
  fake_now += 10s;
  auto hit = lookup(*rb, "www.example.test.");
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)[0].ttl(), 86390u);
  // 10 + 86390 = 86400 s: the capped TTL is spent exactly here, so the third lookup asks again.
  fake_now += 86390s;
  ASSERT_TRUE(lookup(*rb, "www.example.test."));
  EXPECT_EQ(fb->calls(), 2u);
}

// The negative entry lasts 60 s here: a hit at 59 s that replays rcode and has_soa, and a new
// query once 60 s have passed.
TEST_F(ResolverTest, NegativeAnswerIsCachedForItsSoaTtl) {
  auto a = server("192.0.2.1", Protocol::Udp);
  auto fa = net.add(a, reply(with_rcode(3, true)));  // SOA TTL 300, minimum 60
  auto r = make({a}, options(128));
  ASSERT_FALSE(lookup(*r, "nope.example.test."));
  fake_now += 59s;
  auto hit = lookup(*r, "nope.example.test.");
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().kind, LookupError::Kind::NoRecords);
  EXPECT_EQ(hit.error().rcode, 3);
  EXPECT_TRUE(hit.error().has_soa);
  EXPECT_EQ(fa->calls(), 1u);
  fake_now += 1s;
  ASSERT_FALSE(lookup(*r, "nope.example.test."));
  EXPECT_EQ(fa->calls(), 2u);
}

// Rcode 2 even with an SOA, and rcode 0 with no answers and no SOA, are both asked anew on every
// lookup, with one call per lookup.
TEST_F(ResolverTest, FailuresAndNegativesWithoutSoaAreNotCached) {
  auto a = server("192.0.2.1", Protocol::Tcp);
  auto fa = net.add(a, reply(with_rcode(2, true)));
  auto b = server("192.0.2.2", Protocol::Tcp);
  auto fb = net.add(b, reply(with_rcode(0, false)));
  auto ra = make({a}, options(128));
  auto rb = make({b}, options(128));
  ASSERT_FALSE(lookup(*ra, "x.example.test."));
  ASSERT_FALSE(lookup(*ra, "x.example.test."));
  EXPECT_EQ(fa->calls(), 2u);
  ASSERT_FALSE(lookup(*rb, "x.example.test."));
  ASSERT_FALSE(lookup(*rb, "x.example.test."));
  EXPECT_EQ(fb->calls(), 2u);  // an answer is not retried, and without SOA not cached
}

// A lookup asks through the channels of the context it runs on: the
// resolver's own set for its own context, and for another io_context a set
// made there at its first lookup (also when the lookup runs on a strand of
// it), so no exchange is served by a channel of another worker.
TEST(ResolverWorkers, EachContextAsksThroughChannelsMadeOnIt) {
  // Notes the execution context it was made for and counts every exchange whose coroutine runs on
  // a different one.
  struct Recording final : Channel {
    const asio::execution_context* made_on;
    std::shared_ptr<std::atomic<int>> mismatches;
    asio::awaitable<Exchange> exchange(Wire query, Clock::time_point) override {
      if (&asio::query(co_await asio::this_coro::executor, asio::execution::context) != made_on)
        ++*mismatches;
      co_return answer_to(query, [](dns::Message& m) {
        m.answers = {*dns::make_a(m.questions.front().name, 60, "192.0.2.9")};
      });
    }
    void close() override {}
  };
  auto mismatches = std::make_shared<std::atomic<int>>(0);
  std::map<const asio::execution_context*, int> made;
  // Only UDP gets a channel; made counts channels per execution context.
  ChannelMaker maker = [&](asio::any_io_executor ex, const NameServer& s) -> std::shared_ptr<Channel> {
    if (s.protocol != Protocol::Udp) return nullptr;
    auto c = std::make_shared<Recording>();
    c->made_on = &asio::query(ex, asio::execution::context);
    c->mismatches = mismatches;
    ++made[c->made_on];
    return c;
  };
  asio::io_context own, other;
  ResolverOptions o;
  o.timeout = 1s;
  Resolver r(own.get_executor(), {server("192.0.2.1", Protocol::Udp)}, o, maker);
  // The constructor already made the channel for own, before any lookup.
  EXPECT_EQ(made[&own], 1);

  EXPECT_TRUE(run_until_done(own, r.lookup(name("a.example.test."), dns::RType(dns::RType::A))));
  // The first lookup on other makes a second channel there; the next one reuses it.
  EXPECT_TRUE(run_until_done(other, r.lookup(name("b.example.test."), dns::RType(dns::RType::A))));
  EXPECT_TRUE(run_until_done(other, r.lookup(name("c.example.test."), dns::RType(dns::RType::A))));
  // A strand of other has the same execution context, so this lookup must also reuse other's
  // channel.
  auto strand = asio::make_strand(other);
  auto on_strand =
      asio::co_spawn(strand, r.lookup(name("d.example.test."), dns::RType(dns::RType::A)), asio::use_future);
  // Asio needs restart before another run once an earlier run on the context has returned, and the
  // lookups above ran other.
  other.restart();
  other.run();
  EXPECT_TRUE(on_strand.get());
  EXPECT_TRUE(run_until_done(own, r.lookup(name("e.example.test."), dns::RType(dns::RType::A))));

  // One channel per context in total, and no exchange ran on a context its channel was not made
  // for.
  EXPECT_EQ(made[&own], 1);
  EXPECT_EQ(made[&other], 1);
  EXPECT_EQ(mismatches->load(), 0);
}

}  // namespace
}  // namespace tarndns::resolver
