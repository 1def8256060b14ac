// The resolver against a real authoritative server (knotd) on 127.0.0.1,
// and against a hand-made responder that tries to slip in false answers.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <thread>

#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "resolver_test_support.hpp"
#include "query_wire.hpp"
#include "tarndns/core/io_burst.hpp"
#include "tarndns/testing/knot_peer.hpp"

namespace tarndns::resolver {
namespace {

using namespace testing;

std::string zone_text() {
  std::string z =
      "$ORIGIN example.test.\n$TTL 300\n"
      "@ SOA ns admin 1 3600 900 604800 60\n"
      "@ NS ns\n"
      "ns A 127.0.0.1\n"
      "www A 192.0.2.10\n"
      "alias CNAME www\n";
  // Well over 1232 bytes: UDP answers come truncated.
  for (int i = 0; i < 30; ++i) z += "big TXT \"" + std::to_string(i) + std::string(100, 'x') + "\"\n";
  return z;
}

class KnotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new KnotPeer({{"example.test", zone_text()}, {"broken.test", ""}});
    ready_ = peer_->wait_ready("example.test");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "knotd did not come up"; }

  NameServer at(Protocol p) const { return server("127.0.0.1", p, peer_->port()); }
  std::unique_ptr<Resolver> make(std::vector<NameServer> servers) {
    ResolverOptions o;
    o.timeout = 2s;
    o.cache_size = 0;
    return std::make_unique<Resolver>(io.get_executor(), std::move(servers), o);
  }
  LookupResult lookup(Resolver& r, std::string_view n, std::uint16_t type = dns::RType::A) {
    return run_until_done(io, r.lookup(name(n), dns::RType(type)));
  }

  asio::io_context io;
  static inline KnotPeer* peer_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(KnotTest, AnswersOverUdpAndTcp) {
  for (auto p : {Protocol::Udp, Protocol::Tcp}) {
    auto r = make({at(p)});
    auto result = lookup(*r, "www.example.test.");
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].rdata_text(), "192.0.2.10");
  }
}

TEST_F(KnotTest, CnameChainComesWhole) {
  auto r = make({at(Protocol::Udp), at(Protocol::Tcp)});
  auto result = lookup(*r, "alias.example.test.");
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].type(), dns::RType::CNAME);
  EXPECT_EQ((*result)[1].rdata_text(), "192.0.2.10");
}

TEST_F(KnotTest, TruncatedAnswerIsFetchedOverTcp) {
  auto r = make({at(Protocol::Udp)});
  auto result = lookup(*r, "big.example.test.", dns::RType::TXT);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->size(), 30u);
}

TEST_F(KnotTest, ConcurrentQueriesShareOnePipelinedTcpConnection) {
  auto r = make({at(Protocol::Tcp)});
  std::atomic<int> ok{0}, done{0};
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto res = co_await r->lookup(name(i % 2 ? "www.example.test." : "alias.example.test."),
                                        dns::RType(dns::RType::A));
          if (res && !res->empty()) ++ok;
          ++done;
        },
        asio::detached);
  }
  while (done < n) io.run_one_for(100ms);
  EXPECT_EQ(ok.load(), n);
}

TEST_F(KnotTest, NegativeAndFailedAnswers) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint16_t rcode;
    bool soa;
  };
  for (auto c : {Case{"nope.example.test.", dns::RType::A, 3, true},     // NXDOMAIN
                 Case{"www.example.test.", dns::RType::AAAA, 0, true},   // NODATA
                 Case{"x.broken.test.", dns::RType::A, 2, false},        // SERVFAIL: zone not loaded
                 Case{"x.elsewhere.test.", dns::RType::A, 5, false}}) {  // REFUSED: not authoritative
    for (auto p : {Protocol::Udp, Protocol::Tcp}) {
      auto r = make({at(p)});
      auto result = lookup(*r, c.name, c.type);
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, LookupError::Kind::NoRecords)
          << c.name << " " << result.error().display();
      EXPECT_EQ(result.error().rcode, c.rcode) << c.name;
      EXPECT_EQ(result.error().has_soa, c.soa) << c.name;
    }
  }
}

// A UDP socket that takes queries and never answers.
struct SilentServer {
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return sock.local_endpoint().port(); }
};

TEST_F(KnotTest, DeadServerTimesOut) {
  SilentServer dead;
  auto udp = server("127.0.0.1", Protocol::Udp, dead.port());
  auto tcp = server("127.0.0.1", Protocol::Tcp, dead.port());  // nothing listens there on TCP
  ResolverOptions o;
  o.timeout = 200ms;
  o.cache_size = 0;
  Resolver r(io.get_executor(), {udp, tcp}, o);
  auto result = lookup(r, "www.example.test.");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LookupError::Kind::Timeout) << result.error().display();
}

// Answers every query three times: first with a wrong id, then with the
// right id for another question, then properly; and meanwhile sends a
// "right" answer from another port.
class SpoofingResponder {
 public:
  SpoofingResponder()
      : sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        other_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SpoofingResponder() {
    stop_ = true;
    asio::error_code ec;
    // Wake the blocking receive.
    asio::ip::udp::socket poke(io_, asio::ip::udp::v4());
    poke.send_to(asio::buffer("x", 1), sock_.local_endpoint(), 0, ec);
    thread_.join();
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }

 private:
  void serve() {
    std::vector<std::uint8_t> buf(65535);
    while (!stop_) {
      asio::ip::udp::endpoint client;
      asio::error_code ec;
      auto n = sock_.receive_from(asio::buffer(buf), client, 0, ec);
      if (ec || stop_ || n < 12) continue;
      Wire q(buf.begin(), buf.begin() + static_cast<long>(n));
      auto false_answer = with_answers({a_record("www.example.test.", 60, "203.0.113.66")});

      Wire wrong_id = answer_to(q, false_answer);
      wrong_id[0] ^= 0x5a;
      sock_.send_to(asio::buffer(wrong_id), client, 0, ec);

      Wire other_q = build_other_question(q);
      sock_.send_to(asio::buffer(answer_to(other_q, false_answer)), client, 0, ec);

      other_.send_to(asio::buffer(answer_to(q, false_answer)), client, 0, ec);

      std::this_thread::sleep_for(20ms);
      sock_.send_to(
          asio::buffer(answer_to(q, with_answers({a_record("www.example.test.", 60, "192.0.2.10")}))), client,
          0, ec);
    }
  }

  // The same message with the first letter of the question name changed.
  static Wire build_other_question(Wire q) {
    q[13] = q[13] == 'z' ? 'y' : 'z';
    return q;
  }

  asio::io_context io_;
  asio::ip::udp::socket sock_;
  asio::ip::udp::socket other_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Spoofing, OnlyTheMatchingAnswerFromTheServerIsAccepted) {
  SpoofingResponder responder;
  asio::io_context io;
  ResolverOptions o;
  o.timeout = 3s;
  o.cache_size = 0;
  Resolver r(io.get_executor(), {server("127.0.0.1", Protocol::Udp, responder.port())}, o);
  for (int i = 0; i < 3; ++i) {
    auto result = run_until_done(io, r.lookup(name("www.example.test."), dns::RType(dns::RType::A)));
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].rdata_text(), "192.0.2.10");
  }
}

// The same on four threads: an exchange that waits again after an ignored
// datagram is resumed on whichever thread served its socket, not where it
// first waited.
TEST(Spoofing, OnlyTheMatchingAnswerIsAcceptedOnAnyThread) {
  SpoofingResponder responder;
  tarndns::testing::Runtime rt(4);
  ResolverOptions o;
  o.timeout = 3s;
  o.cache_size = 0;
  Resolver r(rt.io.get_executor(), {server("127.0.0.1", Protocol::Udp, responder.port())}, o);
  for (int i = 0; i < 10; ++i) {
    auto result = rt.wait(r.lookup(name("www.example.test."), dns::RType(dns::RType::A)));
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].rdata_text(), "192.0.2.10");
  }
}

// Exchanges waiting on one channel end at their own deadlines, whatever
// order they were started in, also with two threads running them; one
// still waiting when the runtime goes away is simply dropped.
TEST(UdpChannel, SilentServerEndsEachExchangeAtItsOwnDeadline) {
  SilentServer dead;
  asio::io_context io;
  auto channel = make_udp_channel(io.get_executor(), server("127.0.0.1", Protocol::Udp, dead.port()));
  const Wire query(12, 0);  // any bytes do: nobody answers
  std::mutex mutex;
  std::vector<int> finished;
  std::vector<ChannelError::Kind> kinds;
  auto start = [&](int tag, std::chrono::milliseconds after) {
    asio::co_spawn(
        io,
        [&, tag, after]() -> asio::awaitable<void> {
          auto r = co_await channel->exchange(query, Clock::now() + after);
          std::lock_guard lock(mutex);
          finished.push_back(tag);
          kinds.push_back(r ? ChannelError::Kind::Other : r.error().kind);
          if (finished.size() == 2) io.stop();
        },
        asio::detached);
  };
  // A safety net only: an exchange that missed its deadline shows up as a 0.
  asio::steady_timer watchdog(io, 20s);
  watchdog.async_wait([&](const asio::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(mutex);
    finished.push_back(0);
    io.stop();
  });
  start(3, 60s);   // first in, far out: still waiting at the end
  start(1, 50ms);  // earlier than the deadline the timer waits for
  start(2, 250ms);
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(finished, (std::vector<int>{1, 2}));
  EXPECT_EQ(kinds, std::vector<ChannelError::Kind>(2, ChannelError::Kind::Timeout));
}

// A caller on a strand goes on inside its strand, answered or not.
TEST(UdpChannel, CallerOnAStrandStaysOnIt) {
  SilentServer dead;
  asio::io_context io;
  auto channel = make_udp_channel(io.get_executor(), server("127.0.0.1", Protocol::Udp, dead.port()));
  auto strand = asio::make_strand(io);
  std::atomic<int> inside{0}, done{0};
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto r = co_await channel->exchange(Wire(12, 0), Clock::now() + 50ms);
          if (!r && strand.running_in_this_thread()) ++inside;
          ++done;
        },
        asio::detached);
  }
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(inside.load(), 4);
}

TEST(UdpChannel, EveryQueryLeavesFromItsOwnPortWithItsOwnId) {
  asio::io_context io;
  asio::ip::udp::socket srv(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::uint16_t> ports, ids;
  std::thread t([&] {
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; i < 8; ++i) {
      asio::ip::udp::endpoint from;
      auto n = srv.receive_from(asio::buffer(buf), from);
      Wire q(buf.begin(), buf.begin() + static_cast<long>(n));
      ports.push_back(from.port());
      ids.push_back(static_cast<std::uint16_t>((q[0] << 8) | q[1]));
      srv.send_to(asio::buffer(answer_to(q, with_answers({a_record("www.example.test.", 60, "192.0.2.10")}))),
                  from);
    }
  });
  ResolverOptions o;
  o.timeout = 3s;
  o.cache_size = 0;
  Resolver r(io.get_executor(), {server("127.0.0.1", Protocol::Udp, srv.local_endpoint().port())}, o);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(run_until_done(io, r.lookup(name("www.example.test."), dns::RType(dns::RType::A))));
  t.join();
  std::sort(ports.begin(), ports.end());
  std::sort(ids.begin(), ids.end());
  // Ephemeral ports and random ids: repeats are possible but eight equal
  // values would mean a fixed port or id.
  EXPECT_GT(std::unique(ports.begin(), ports.end()) - ports.begin(), 1);
  EXPECT_GT(std::unique(ids.begin(), ids.end()) - ids.begin(), 1);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A socket whose query got its answer is kept for the next query (which
// still leaves from a fresh port, above); one that timed out is closed.
TEST(UdpChannel, AnsweredSocketsAreKeptAndTimedOutOnesClosed) {
  asio::io_context io;
  asio::ip::udp::socket srv(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread t([&] {
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; i < 20; ++i) {
      asio::ip::udp::endpoint from;
      auto n = srv.receive_from(asio::buffer(buf), from);
      Wire q(buf.begin(), buf.begin() + static_cast<long>(n));
      srv.send_to(asio::buffer(answer_to(q, with_answers({a_record("www.example.test.", 60, "192.0.2.10")}))),
                  from);
    }
  });
  auto channel =
      make_udp_channel(io.get_executor(), server("127.0.0.1", Protocol::Udp, srv.local_endpoint().port()));
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    Wire query =
        build_query(name("www.example.test."), dns::RType(dns::RType::A), dns::rclass::IN, QueryShape{});
    set_message_id(query, static_cast<std::uint16_t>(i + 1));
    auto reply = run_until_done(io, channel->exchange(query, Clock::now() + 3s));
    ASSERT_TRUE(reply) << reply.error().text;
  }
  t.join();
  // One socket kept, however many queries went one after another.
  EXPECT_EQ(open_descriptors(), before + 1);

  SilentServer dead;
  auto silent = make_udp_channel(io.get_executor(), server("127.0.0.1", Protocol::Udp, dead.port()));
  const std::size_t quiet = open_descriptors();
  std::vector<asio::awaitable<std::expected<Wire, ChannelError>>> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(silent->exchange(Wire(12, 0), Clock::now() + 50ms));
  for (auto& r : run_all_until_done(io, std::move(waits)))
    EXPECT_EQ(r.error().kind, ChannelError::Kind::Timeout);
  EXPECT_EQ(open_descriptors(), quiet);
}

// A port nobody serves answers with an ICMP refusal: the exchange ends at
// once with that cause instead of waiting out its deadline, and the
// socket it used is not kept.
TEST(UdpChannel, RefusedQueryFailsAtOnce) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context scratch;
    asio::ip::udp::socket probe(scratch, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  asio::io_context io;
  auto channel = make_udp_channel(io.get_executor(), server("127.0.0.1", Protocol::Udp, closed_port));
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    Wire query =
        build_query(name("www.example.test."), dns::RType(dns::RType::A), dns::rclass::IN, QueryShape{});
    // A deadline far beyond the test's own limit: only the refusal can end it.
    auto reply = run_until_done(io, channel->exchange(query, Clock::now() + 600s));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().cause, FailureCause::ConnectionRefused) << reply.error().text;
    EXPECT_EQ(reply.error().text, "connection refused by name server");
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Queries started inside an I/O burst leave only when it closes, all
// together, and are answered as any others.
TEST(UdpChannel, QueriesOfABurstLeaveWhenItCloses) {
  asio::io_context io;
  asio::ip::udp::socket srv(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto channel =
      make_udp_channel(io.get_executor(), server("127.0.0.1", Protocol::Udp, srv.local_endpoint().port()));
  constexpr int kQueries = 4;
  std::vector<Wire> queries;
  for (int i = 0; i < kQueries; ++i) {
    Wire q = build_query(name("www.example.test."), dns::RType(dns::RType::A), dns::rclass::IN, QueryShape{});
    q[0] = 0x12;
    q[1] = static_cast<std::uint8_t>(i);
    queries.push_back(std::move(q));
  }
  std::atomic<int> answered{0};
  std::size_t queued_inside = 1, queued_after = 0;
  // The responder reads only once both counts are taken, so that it cannot
  // empty the server's queue before it is looked at.
  std::atomic<bool> counted{false};
  asio::post(io, [&] {
    {
      core::IoBurst::Scope burst;
      for (auto& q : queries)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto r = co_await channel->exchange(q, Clock::now() + 5s);
              if (r && answer_matches(q, *r)) ++answered;
            },
            asio::detached);
      queued_inside = srv.available();
    }
    queued_after = srv.available();
    counted = true;
  });
  std::thread responder([&] {
    while (!counted.load()) std::this_thread::yield();
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; i < kQueries; ++i) {
      asio::ip::udp::endpoint from;
      auto n = srv.receive_from(asio::buffer(buf), from);
      Wire q(buf.begin(), buf.begin() + static_cast<long>(n));
      srv.send_to(asio::buffer(answer_to(q, with_answers({a_record("www.example.test.", 60, "192.0.2.10")}))),
                  from);
    }
  });
  while (answered.load() < kQueries && io.run_one_for(5s) > 0) {
  }
  responder.join();
  EXPECT_EQ(queued_inside, 0u);
  EXPECT_GT(queued_after, 0u);
  EXPECT_EQ(answered.load(), kQueries);
}

}  // namespace
}  // namespace tarndns::resolver
