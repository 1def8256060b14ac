// DNS over TLS, HTTPS and QUIC against real peers on 127.0.0.1: unbound for
// DoT and DoH, the DoQ test server for DoQ. Each case runs for all three.

#include <atomic>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "encrypted_fixture.hpp"
#include "tarndns/core/log_capture.hpp"

namespace {

using namespace enc;
using resolver::Protocol;
using Kind = ChannelError::Kind;

// Picks the channel factory for the server's protocol. Any protocol other than TLS, HTTPS or QUIC
// yields nullptr, which `channel()` reports through `EXPECT_NE`.
std::shared_ptr<resolver::Channel> make(asio::any_io_executor ex, const resolver::NameServer& s) {
  switch (s.protocol) {
    case Protocol::Tls: return resolver::make_tls_channel(ex, s);
    case Protocol::Https: return resolver::make_https_channel(ex, s);
    case Protocol::Quic: return resolver::make_quic_channel(ex, s);
    default: return nullptr;
  }
}

// Gives the suffix of each parameterised test's name. Anything that is neither TLS nor HTTPS is
// named DoQ, which is correct for the three values instantiated below.
std::string protocol_name(const testing::TestParamInfo<Protocol>& info) {
  switch (info.param) {
    case Protocol::Tls: return "DoT";
    case Protocol::Https: return "DoH";
    default: return "DoQ";
  }
}

// The peer for one protocol, with a certificate for dns.test.
struct Peer {
  Protocol protocol;
  std::unique_ptr<Unbound> unbound;
  std::unique_ptr<DoqServer> doq;

  // Exactly one of `doq` and `unbound` is set. QUIC starts the DoQ server with `doq_extra`. The
  // other two protocols start unbound, which serves both DoT and DoH, and `doq_extra` is ignored
  // for them.
  Peer(Protocol p, const fs::path& cert, const fs::path& key, std::vector<std::string> doq_extra = {})
      : protocol(p) {
    if (p == Protocol::Quic)
      doq = std::make_unique<DoqServer>(cert, key, std::move(doq_extra));
    else
      unbound = std::make_unique<Unbound>(cert, key);
  }
  std::uint16_t port() const {
    if (doq) return doq->port;
    // unbound listens on two ports, so the protocol chooses between its TLS port and its HTTPS
    // port.
    return protocol == Protocol::Tls ? unbound->tls_port : unbound->https_port;
  }
  // Connections the peer has taken so far (DoQ), or that are open now (TCP).
  int connections() {
    // For TCP peers this counts client-side connections established right now, read from
    // /proc/net/tcp.
    if (!doq) return established_to(port());
    int n = 0;
    while (doq->proc.read_line(std::chrono::milliseconds(200)) == "CONN") ++n;
    return n;
  }
};

// A per-protocol fixture on the suite-wide PKI and the per-test runtime. Every channel made
// through `channel()` is remembered so that `TearDown` can close it.
class EncryptedChannel : public PkiSuite<testing::TestWithParam<Protocol>> {
 protected:
  std::shared_ptr<resolver::Channel> channel(std::uint16_t port, std::string tls_name = kHost) {
    auto t = make(rt_.io.get_executor(), server(GetParam(), port, std::move(tls_name)));
    EXPECT_NE(t, nullptr);
    channels_.push_back(t);
    return t;
  }

  Result ask(resolver::Channel& t, const std::string& name, std::uint16_t id,
             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Runs one exchange whose deadline is `timeout` from now and blocks until the runtime finishes
    // it.
    return rt_.wait(t.exchange(query(name, id), in(timeout)));
  }

  void TearDown() override {
    // Only channels made by `channel()` are closed here. Channels built directly, as in
    // EncryptedFailures, are closed by their own tests.
    for (auto& t : channels_) t->close();
  }

  std::vector<std::shared_ptr<resolver::Channel>> channels_;
};

TEST_P(EncryptedChannel, AnswersWithTheCallersId) {
  Peer peer(GetParam(), pki_->cert, pki_->key);
  auto t = channel(peer.port());
  // The unusual id 0xbeef shows that the answer carries the caller's id rather than one chosen by
  // the channel.
  auto answer = ask(*t, name_of(3), 0xbeef);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(id_of(*answer), 0xbeef);
  EXPECT_EQ(first_a(*answer), address_of(3));
}

TEST_P(EncryptedChannel, SequentialAndConcurrentQueriesShareOneConnection) {
  Peer peer(GetParam(), pki_->cert, pki_->key);
  auto t = channel(peer.port());
  // More than one peer's initial stream allowance (100) on DoQ.
  for (int i = 0; i < 150; ++i) {
    // Ids run from 1000 to 1149 and names cycle through the 20 known ones. For example, i = 37
    // asks n17 and expects 192.0.2.17.
    auto answer = ask(*t, name_of(i % kNames), static_cast<std::uint16_t>(1000 + i));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(first_a(*answer), address_of(i % kNames));
  }

  // All with the same id: answers must still find their own query.
  constexpr int kConcurrent = 150;
  // Every query has id 0x4242, so the id alone cannot pair answers with queries. Each result is
  // checked against the name asked at its own position.
  auto answers = exchange_all(rt_, *t, kConcurrent, [](int i) { return query(name_of(i % kNames), 0x4242); });
  for (int i = 0; i < kConcurrent; ++i) {
    const auto& answer = answers[static_cast<std::size_t>(i)];
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(id_of(*answer), 0x4242);
    EXPECT_EQ(first_a(*answer), address_of(i % kNames)) << "query " << i;
  }
  // All 300 exchanges must have used a single connection.
  EXPECT_EQ(peer.connections(), 1);
}

TEST_P(EncryptedChannel, AbandonedExchangesLeaveTheConnectionUsable) {
  using namespace asio::experimental::awaitable_operators;
  Peer peer(GetParam(), pki_->cert, pki_->key);
  auto t = channel(peer.port());
  ASSERT_TRUE(ask(*t, name_of(0), 1));
  // Callers that stop waiting (the resolver's race of two servers does this),
  // each race on a strand of its own as Asio's cancellation requires.
  for (int i = 0; i < 10; ++i) {
    auto race = [](std::shared_ptr<resolver::Channel> tr, int n) -> asio::awaitable<bool> {
      // The timer fires after 0, 1 or 2 ms, following n % 3, so exchanges are abandoned at
      // different stages. Their 20 s deadline never ends the race first.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(n % 3));
      auto r = co_await (tr->exchange(query(name_of(n), 2), in(std::chrono::seconds(20))) ||
                         timer.async_wait(asio::use_awaitable));
      // Index 0 means the exchange finished before the timer. The outcome is discarded either way.
      co_return r.index() == 0;
    };
    (void)asio::co_spawn(asio::make_strand(rt_.io), race(t, i), asio::use_future).get();
  }
  // After the abandoned exchanges, the same channel must still answer correctly, and still over
  // only one connection.
  for (int i = 0; i < 5; ++i) {
    auto answer = ask(*t, name_of(i), static_cast<std::uint16_t>(10 + i));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(first_a(*answer), address_of(i));
  }
  EXPECT_EQ(peer.connections(), 1);
}

TEST_P(EncryptedChannel, CertificateForAnotherNameIsRejected) {
  Peer peer(GetParam(), pki_->cert, pki_->key);
  // The certificate names the test host, so checking it against other.test must fail.
  auto t = channel(peer.port(), "other.test");
  auto answer = ask(*t, name_of(1), 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Protocol);
  EXPECT_NE(answer.error().text.find("certificate"), std::string::npos) << answer.error().text;
  EXPECT_NE(answer.error().text.find("notvalidforname"), std::string::npos) << answer.error().text;
  EXPECT_EQ(answer.error().cause, resolver::FailureCause::TlsCertificate);
}

TEST_P(EncryptedChannel, CertificateFromAnUnknownCaIsRejected) {
  Peer peer(GetParam(), pki_->rogue_cert, pki_->rogue_key);
  auto t = channel(peer.port());
  auto answer = ask(*t, name_of(1), 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Protocol);
  EXPECT_NE(answer.error().text.find("certificate"), std::string::npos) << answer.error().text;
  EXPECT_NE(answer.error().text.find("unknownissuer"), std::string::npos) << answer.error().text;
  EXPECT_EQ(answer.error().cause, resolver::FailureCause::TlsCertificate);
  // Failing again does not fall back to anything: still the certificate.
  auto again = ask(*t, name_of(1), 2);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("certificate"), std::string::npos) << again.error().text;
}

TEST_P(EncryptedChannel, ServerWithoutATlsNameIsACertificateFailure) {
  // Nothing to check the certificate against: refused before any byte goes out.
  Peer peer(GetParam(), pki_->cert, pki_->key);
  // An empty TLS name leaves nothing to match the certificate against.
  auto t = channel(peer.port(), "");
  auto answer = ask(*t, name_of(1), 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Protocol);
  EXPECT_EQ(answer.error().text, "tls: no server name to check the certificate against");
  EXPECT_EQ(answer.error().cause, resolver::FailureCause::TlsCertificate);
}

TEST_P(EncryptedChannel, ConnectionLostByTheServerIsReopened) {
  // DoQ: the server drops the connection when the third query arrives;
  // DoT/DoH: unbound is restarted on the same ports between queries.
  Peer peer(GetParam(), pki_->cert, pki_->key, {"--close-after", "2"});
  auto t = channel(peer.port());
  for (int i = 0; i < 2; ++i) {
    auto answer = ask(*t, name_of(i), static_cast<std::uint16_t>(i + 1));
    ASSERT_TRUE(answer) << answer.error().text;
  }
  // Only unbound is restarted. The DoQ server closes the connection by itself.
  if (peer.unbound) peer.unbound->restart();
  // Queries with ids 3 and 4 must succeed over a reopened connection.
  for (int i = 2; i < 4; ++i) {
    auto answer = ask(*t, name_of(i), static_cast<std::uint16_t>(i + 1));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(first_a(*answer), address_of(i));
  }
}

TEST_P(EncryptedChannel, UnreachableServerIsOther) {
  // The port is free for the protocol's socket type, so nothing answers there.
  const std::uint16_t port = free_port(GetParam() == Protocol::Quic ? SOCK_DGRAM : SOCK_STREAM);
  auto t = channel(port);
  auto answer = ask(*t, name_of(1), 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Other) << answer.error().text;
  // Nothing listens: TCP says so at once (QUIC only hears silence or ICMP).
  if (GetParam() != Protocol::Quic) {
    EXPECT_EQ(answer.error().cause, resolver::FailureCause::ConnectionRefused);
  }
}

// A listener that takes whatever the client sends and never answers.
struct SilentPeer {
  // `type` is `SOCK_STREAM` for the TCP-based protocols and `SOCK_DGRAM` for QUIC.
  int fd = -1, type;
  std::uint16_t port = 0;
  std::thread thread;
  std::mutex mutex;
  std::string received;
  // The loop thread reads `stop` on each pass, so the destructor can end it.
  std::atomic<bool> stop{false};

  explicit SilentPeer(int socket_type) : type(socket_type) {
    // `bind_loopback` fills `port`, and the tests then aim their channel at it.
    fd = bind_loopback(type, port);
    EXPECT_GE(fd, 0) << "cannot bind a silent peer";
    if (type == SOCK_STREAM) ::listen(fd, 8);
    thread = std::thread([this] { loop(); });
  }
  ~SilentPeer() {
    // Setting `stop` before joining lets the thread leave within one 50 ms poll.
    stop = true;
    thread.join();
    ::close(fd);
  }
  // Polls the listening socket together with every accepted connection. Stream listeners accept
  // new connections, while datagram sockets append what they receive. All bytes are stored under
  // the mutex so that `bytes()` can read them from the test thread.
  void loop() {
    std::vector<int> conns;
    char buf[4096];
    while (!stop) {
      std::vector<pollfd> fds{{fd, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      // A timeout or error simply loops again, so `stop` is checked at least every 50 ms.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        if (type == SOCK_STREAM) {
          // An accepted connection joins the poll set on the next pass.
          conns.push_back(::accept(fd, nullptr, nullptr));
        } else {
          const auto n = ::recv(fd, buf, sizeof buf, 0);
          std::lock_guard lock(mutex);
          if (n > 0) received.append(buf, static_cast<std::size_t>(n));
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) {
          const auto n = ::read(fds[i].fd, buf, sizeof buf);
          std::lock_guard lock(mutex);
          if (n > 0) received.append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    // Accepted connections are closed here. The listening socket is closed by the destructor.
    for (int c : conns) ::close(c);
  }
  std::string bytes() {
    // Returns a copy taken under the lock, because the loop thread may still be appending.
    std::lock_guard lock(mutex);
    return received;
  }
};

TEST_P(EncryptedChannel, SilentServerTimesOutAndSeesNoNameInClear) {
  SilentPeer peer(GetParam() == Protocol::Quic ? SOCK_DGRAM : SOCK_STREAM);
  auto t = channel(peer.port);
  // A distinctive label lets the test look for the query name in the captured bytes.
  auto answer = ask(*t, "secretlabel.example", 7, std::chrono::milliseconds(400));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Timeout) << answer.error().text;
  // The opening outlives the exchange (up to its own connect limit); on a
  // slow machine its first bytes may only come after the 400 ms.
  std::string seen = peer.bytes();
  // Waits up to 250 × 20 ms = 5 s for the client's first bytes to arrive.
  for (int i = 0; i < 250 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = peer.bytes();
  }
  EXPECT_FALSE(seen.empty()) << "the client sent nothing at all";
  // Encrypted traffic must not contain the label in plain text.
  EXPECT_EQ(seen.find("secretlabel"), std::string::npos) << "query name sent in clear";
}

// Runs every EncryptedChannel case three times, named DoT, DoH and DoQ.
INSTANTIATE_TEST_SUITE_P(Transports, EncryptedChannel,
                         testing::Values(Protocol::Tls, Protocol::Https, Protocol::Quic), protocol_name);

// Protocol-specific failures.

class EncryptedFailures : public PkiSuite<> {
 protected:
  // One query to the channel, which is closed afterwards.
  Result ask_once(const std::shared_ptr<resolver::Channel>& t) {
    // Always asks n1 with id 1, then closes the channel so no connection outlives the test.
    auto answer = rt_.wait(t->exchange(query(name_of(1), 1), in(std::chrono::seconds(5))));
    t->close();
    return answer;
  }
};

TEST_F(EncryptedFailures, DotReconnectResumesTheTlsSession) {
  // unbound drops idle connections quickly, so the second query needs a new one.
  Unbound unbound(pki_->cert, pki_->key, "/dns-query", "  tcp-idle-timeout: 200\n");
  auto sink = std::make_shared<core::log::CaptureSink>();
  // The capture sink is installed before the channel exists, so the records of both handshakes are
  // seen.
  core::log::set_sink(sink);
  auto t = resolver::make_tls_channel(rt_.io.get_executor(), server(Protocol::Tls, unbound.tls_port));
  ASSERT_TRUE(rt_.wait(t->exchange(query(name_of(1), 1), in(std::chrono::seconds(5)))));
  // Waits up to 100 × 50 ms = 5 s for unbound to drop the first connection.
  for (int i = 0; i < 100 && established_to(unbound.tls_port) > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = rt_.wait(t->exchange(query(name_of(2), 2), in(std::chrono::seconds(5))));
  t->close();
  // The sink is removed before any assertion, so a failing `ASSERT` cannot leave it installed.
  core::log::set_sink(nullptr);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(first_a(*second), address_of(2));
  std::vector<std::string> resumed;
  for (const auto& r : sink->records_for("tarndns_resolver"))
    if (r.message == "tls connection established") resumed.push_back(r.field("resumed").value_or(""));
  // Exactly two handshakes are expected: the first is fresh and the second resumes the first
  // session.
  EXPECT_EQ(resumed, (std::vector<std::string>{"false", "true"}));
}

TEST_F(EncryptedFailures, HttpStatusOtherThan200IsAProtocolError) {
  // Moving the endpoint makes the channel's requests to /dns-query get a 404.
  Unbound unbound(pki_->cert, pki_->key, "/elsewhere");  // /dns-query is then 404
  auto answer = ask_once(
      resolver::make_https_channel(rt_.io.get_executor(), server(Protocol::Https, unbound.https_port)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Protocol);
  EXPECT_NE(answer.error().text.find("HTTP status 404"), std::string::npos) << answer.error().text;
  EXPECT_EQ(answer.error().cause, resolver::FailureCause::HttpStatus);
}

TEST_F(EncryptedFailures, DoqAnswerWithAWrongLengthPrefixIsMalformed) {
  // The `--malformed` flag makes the DoQ server send an answer with a wrong length prefix.
  DoqServer doq(pki_->cert, pki_->key, {"--malformed"});
  auto answer =
      ask_once(resolver::make_quic_channel(rt_.io.get_executor(), server(Protocol::Quic, doq.port)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Protocol);
  EXPECT_NE(answer.error().text.find("malformed"), std::string::npos) << answer.error().text;
  EXPECT_EQ(answer.error().cause, resolver::FailureCause::MalformedAnswer);
}

TEST_F(EncryptedFailures, DohToATlsServerWithoutH2IsAHandshakeError) {
  // openssl s_server speaks TLS with a trusted certificate but offers no ALPN.
  const std::uint16_t port = free_port(SOCK_STREAM);
  auto tls_server =
      Process::start({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                      "-cert", pki_->cert.string(), "-key", pki_->key.string()},
                     false);
  // Waits up to 200 × 25 ms = 5 s until openssl accepts TCP connections.
  for (int i = 0; i < 200 && !tcp_accepts(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto answer = ask_once(resolver::make_https_channel(rt_.io.get_executor(), server(Protocol::Https, port)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Protocol);
  EXPECT_NE(answer.error().text.find("tls"), std::string::npos) << answer.error().text;
  EXPECT_NE(answer.error().text.find("ALPN"), std::string::npos) << answer.error().text;
  // A server that offers no ALPN, and so no HTTP/2, must fail with the Alpn cause.
  EXPECT_EQ(answer.error().cause, resolver::FailureCause::Alpn);
}

}  // namespace
