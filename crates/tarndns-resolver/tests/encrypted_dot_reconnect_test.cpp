// DNS over TLS against a server that drops its first connection in the
// middle of a pipelined exchange: the queries it left unanswered are sent
// again over a new connection. And against one whose first length prefix
// lies: that connection is given up, not read on out of step.

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "encrypted_fixture.hpp"

namespace {

using namespace enc;
using resolver::Protocol;

constexpr char kAnswer[] = "192.0.2.99";

// Answers `answered_before_close` queries on its first connection, then
// closes it on reading the next one; later connections answer everything.
class FlakyDotServer {
 public:
  FlakyDotServer(const fs::path& cert, const fs::path& key, int answered_before_close)
      : limit_(answered_before_close),
        tls_(cert, key, [this](TlsTestServer::Stream& s, int index) { return serve(s, index); }) {}

  std::uint16_t port() const { return tls_.port(); }
  int connections() const { return tls_.connections(); }

 private:
  asio::awaitable<void> serve(TlsTestServer::Stream& s, int index) {
    for (int answered = 0;; ++answered) {
      std::uint8_t len[2];
      co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
      Wire q(static_cast<std::size_t>(len[0] << 8 | len[1]));
      co_await asio::async_read(s, asio::buffer(q), asio::use_awaitable);
      if (index == 0 && answered == limit_) {
        s.lowest_layer().close();
        co_return;
      }
      Wire a = answer_with(q, kAnswer);
      Wire framed(a.size() + 2);
      framed[0] = static_cast<std::uint8_t>(a.size() >> 8);
      framed[1] = static_cast<std::uint8_t>(a.size() & 0xff);
      std::copy(a.begin(), a.end(), framed.begin() + 2);
      co_await asio::async_write(s, asio::buffer(framed), asio::use_awaitable);
    }
  }

  int limit_;
  TlsTestServer tls_;  // last: stops before what its connections use
};

// Its first connection answers the first query with a 5-byte frame and
// then keeps answering properly on the same connection, left open.
class LyingDotServer {
 public:
  LyingDotServer(const fs::path& cert, const fs::path& key)
      : tls_(cert, key, [this](TlsTestServer::Stream& s, int index) { return serve(s, index); }) {}

  std::uint16_t port() const { return tls_.port(); }
  int connections() const { return tls_.connections(); }

 private:
  asio::awaitable<void> serve(TlsTestServer::Stream& s, int index) {
    for (int n = 0;; ++n) {
      std::uint8_t len[2];
      co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
      Wire q(static_cast<std::size_t>(len[0] << 8 | len[1]));
      co_await asio::async_read(s, asio::buffer(q), asio::use_awaitable);
      Wire a = answer_with(q, kAnswer);
      Wire framed(a.size() + 2);
      framed[0] = static_cast<std::uint8_t>(a.size() >> 8);
      framed[1] = static_cast<std::uint8_t>(a.size() & 0xff);
      if (index == 0 && n == 0) {
        framed[0] = 0;
        framed[1] = 5;
      }
      std::copy(a.begin(), a.end(), framed.begin() + 2);
      co_await asio::async_write(s, asio::buffer(framed), asio::use_awaitable);
    }
  }

  TlsTestServer tls_;
};

class DotReconnect : public PkiSuite<> {};

TEST_F(DotReconnect, ConnectionWhoseLengthPrefixLiedIsGivenUp) {
  LyingDotServer lying(pki_->cert, pki_->key);
  auto t = resolver::make_tls_channel(rt_.io.get_executor(), server(Protocol::Tls, lying.port()));
  // The query that met the lie goes once more, over a fresh connection.
  auto first =
      asio::co_spawn(rt_.io, t->exchange(query(name_of(0), 7), in(std::chrono::seconds(5))), asio::use_future)
          .get();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first_a(*first), kAnswer);
  for (int i = 1; i < 4; ++i) {
    auto answer = asio::co_spawn(rt_.io,
                                 t->exchange(query(name_of(i), static_cast<std::uint16_t>(7 + i)),
                                             in(std::chrono::seconds(5))),
                                 asio::use_future)
                      .get();
    ASSERT_TRUE(answer) << "query " << i << ": " << answer.error().text;
    EXPECT_EQ(id_of(*answer), 7 + i);
  }
  EXPECT_EQ(lying.connections(), 2);
  t->close();
}

TEST_F(DotReconnect, QueriesLeftUnansweredByADroppedConnectionAreSentAgain) {
  FlakyDotServer flaky(pki_->cert, pki_->key, 2);
  auto t = resolver::make_tls_channel(rt_.io.get_executor(), server(Protocol::Tls, flaky.port()));

  // Ten at once on one connection; the server answers two and drops it.
  auto answers =
      exchange_all(rt_, *t, 10, [](int i) { return query(name_of(i), static_cast<std::uint16_t>(100 + i)); });
  for (int i = 0; i < 10; ++i) {
    const auto& answer = answers[static_cast<std::size_t>(i)];
    ASSERT_TRUE(answer) << "query " << i << ": " << answer.error().text;
    EXPECT_EQ(id_of(*answer), 100 + i);
    auto m = dns::decode_message(*answer);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->questions.at(0).name, *dns::Name::from_text(name_of(i)));
    EXPECT_EQ(first_a(*answer), kAnswer);
  }
  EXPECT_EQ(flaky.connections(), 2);
  t->close();
}

}  // namespace
