// DNS over TLS against a server that drops its first connection in the
// middle of a pipelined exchange: the queries it left unanswered are sent
// again over a new connection.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "encrypted_fixture.hpp"
#include "tarndns/dns/record.hpp"

namespace {

using namespace enc;
using asio::ip::tcp;
using resolver::Protocol;

constexpr char kAnswer[] = "192.0.2.99";

Wire answer_to(const Wire& q) {
  auto m = dns::decode_message(q);
  if (!m || m->questions.empty()) return {};
  dns::Message a;
  a.header = m->header;
  a.header.qr = true;
  a.header.ra = true;
  a.questions = m->questions;
  a.answers.push_back(*dns::make_a(m->questions[0].name, 300, kAnswer));
  return *dns::encode_message(a);
}

// Answers `answered_before_close` queries on its first connection, then
// closes it on reading the next one; later connections answer everything.
class FlakyDotServer {
 public:
  FlakyDotServer(const fs::path& cert, const fs::path& key, int answered_before_close)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io_), limit_(answered_before_close) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), asio::ssl::context::pem);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FlakyDotServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port = 0;
  std::atomic<int> connections{0};

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket), connections++), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, int index) {
    asio::ssl::stream<tcp::socket> s(std::move(socket), ctx_);
    try {
      co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      for (int answered = 0;; ++answered) {
        std::uint8_t len[2];
        co_await asio::async_read(s, asio::buffer(len), asio::use_awaitable);
        Wire q(static_cast<std::size_t>(len[0] << 8 | len[1]));
        co_await asio::async_read(s, asio::buffer(q), asio::use_awaitable);
        if (index == 0 && answered == limit_) {
          s.lowest_layer().close();
          co_return;
        }
        Wire a = answer_to(q);
        Wire framed(a.size() + 2);
        framed[0] = static_cast<std::uint8_t>(a.size() >> 8);
        framed[1] = static_cast<std::uint8_t>(a.size() & 0xff);
        std::copy(a.begin(), a.end(), framed.begin() + 2);
        co_await asio::async_write(s, asio::buffer(framed), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  int limit_;
  std::thread thread_;
};

class DotReconnect : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static Pki* pki_;
  Runtime rt_;
};

Pki* DotReconnect::pki_ = nullptr;

TEST_F(DotReconnect, QueriesLeftUnansweredByADroppedConnectionAreSentAgain) {
  FlakyDotServer flaky(pki_->cert, pki_->key, 2);
  auto t = resolver::make_tls_transport(rt_.io.get_executor(), server(Protocol::Tls, flaky.port));

  // Ten at once on one connection; the server answers two and drops it.
  std::vector<std::future<std::expected<Wire, TransportError>>> futures;
  for (int i = 0; i < 10; ++i)
    futures.push_back(asio::co_spawn(
        rt_.io, t->exchange(query(name_of(i), static_cast<std::uint16_t>(100 + i)), in(std::chrono::seconds(10))),
        asio::use_future));
  for (int i = 0; i < 10; ++i) {
    auto answer = futures[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(answer) << "query " << i << ": " << answer.error().text;
    EXPECT_EQ(id_of(*answer), 100 + i);
    auto m = dns::decode_message(*answer);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->questions.at(0).name, *dns::Name::from_text(name_of(i)));
    EXPECT_EQ(first_a(*answer), kAnswer);
  }
  EXPECT_EQ(flaky.connections.load(), 2);
  t->close();
}

}  // namespace
