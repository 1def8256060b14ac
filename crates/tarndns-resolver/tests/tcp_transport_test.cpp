// The TCP transport against hand-made servers: pipelined queries on one
// connection answered out of order, stray answers ignored, a new
// connection after the server closes the old one, and a connection given up
// once its server's length prefixes lie.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <thread>

#include "query_wire.hpp"
#include "tarndns/dns/framing.hpp"
#include "resolver_test_support.hpp"

namespace tarndns::resolver {
namespace {

using namespace testing;
using asio::ip::tcp;

Wire read_frame(tcp::socket& s) {
  std::uint8_t len[2];
  asio::read(s, asio::buffer(len));
  Wire w((len[0] << 8) | len[1]);
  asio::read(s, asio::buffer(w));
  return w;
}

void write_frame(tcp::socket& s, const Wire& w) {
  std::uint8_t len[2] = {static_cast<std::uint8_t>(w.size() >> 8), static_cast<std::uint8_t>(w.size())};
  asio::write(s, asio::buffer(len));
  asio::write(s, asio::buffer(w));
}

// The A record each test name answers with.
std::string address_for(const Wire& q) {
  auto m = dns::decode_message(q);
  return m->questions[0].name.labels()[0] == "one" ? "192.0.2.1" : "192.0.2.2";
}

Wire answer_for(const Wire& q) {
  auto m = dns::decode_message(q);
  return answer_to(q, with_answers({a_record(m->questions[0].name.to_text(), 60, address_for(q))}));
}

TEST(TcpChannel, PipelinedOutOfOrderAndReconnect) {
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> connections{0};
  std::thread peer([&] {
    try {
      {
        tcp::socket s = acceptor.accept();
        ++connections;
        Wire a = read_frame(s), b = read_frame(s);
        // A stray answer nobody asked for, an answer to a's id with b's
        // question, then the real answers in reverse order.
        Wire stray = answer_for(a);
        stray[0] ^= 0x55;
        write_frame(s, stray);
        Wire crossed = answer_for(b);
        crossed[0] = a[0];
        crossed[1] = a[1];
        if (message_id(a) != message_id(b)) write_frame(s, crossed);
        write_frame(s, answer_for(b));
        write_frame(s, answer_for(a));
      }  // closed by the server
      tcp::socket s = acceptor.accept();
      ++connections;
      Wire c = read_frame(s);
      write_frame(s, answer_for(c));
      read_frame(s);  // hold the connection until the client goes
    } catch (const std::exception&) {
      // the client went away
    }
  });

  asio::io_context io;
  ResolverOptions o;
  o.timeout = 5s;
  o.cache_size = 0;
  auto port = acceptor.local_endpoint().port();
  Resolver r(io.get_executor(), {server("127.0.0.1", Protocol::Tcp, port)}, o);

  std::vector<std::string> got(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto res = co_await r.lookup(name(i == 0 ? "one.example.test." : "two.example.test."),
                                       dns::RType(dns::RType::A));
          got[i] = res ? (*res)[0].rdata_text() : res.error().display();
          ++done;
        },
        asio::detached);
  }
  while (done < 2) io.run_one_for(100ms);
  EXPECT_EQ(got[0], "192.0.2.1");
  EXPECT_EQ(got[1], "192.0.2.2");

  // The server has closed that connection; the next query opens another
  // (a first try may still meet the old one and be repeated).
  auto third = run_until_done(io, r.lookup(name("one.example.test."), dns::RType(dns::RType::A)));
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ((*third)[0].rdata_text(), "192.0.2.1");
  EXPECT_EQ(connections.load(), 2);
  r.close();
  io.run_for(200ms);
  peer.join();
}

// Answers every query correctly except the first one on its first
// connection, for which it sends `lie(answer)` as raw bytes, prefix and all,
// and keeps that connection open, answering whatever else comes on it.
class LyingTcpServer {
 public:
  using Lie = std::function<Wire(const Wire& answer)>;

  explicit LyingTcpServer(Lie lie)
      : lie_(std::move(lie)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LyingTcpServer() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return connections_.load(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const int index = connections_++;
      asio::co_spawn(io_, serve(std::make_shared<tcp::socket>(std::move(s)), index), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s, int index) {
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    for (int n = 0;; ++n) {
      std::uint8_t len[2];
      if (auto [ec, k] = co_await asio::async_read(*s, asio::buffer(len), tuple); ec) co_return;
      Wire q(dns::announced_length(len));
      if (auto [ec, k] = co_await asio::async_read(*s, asio::buffer(q), tuple); ec) co_return;
      Wire out;
      if (index == 0 && n == 0) {
        out = lie_(answer_for(q));
      } else {
        dns::append_framed(out, answer_for(q));
      }
      if (auto [ec, k] = co_await asio::async_write(*s, asio::buffer(out), tuple); ec) co_return;
    }
  }

  Lie lie_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

Wire prefixed(std::size_t announced, std::span<const std::uint8_t> body) {
  const auto prefix = dns::length_prefix(announced);
  Wire out(2 + body.size());
  out[0] = prefix[0];
  out[1] = prefix[1];
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

TEST(TcpChannel, ConnectionWhoseLengthPrefixLiedIsReplacedForTheNextQuery) {
  struct Case {
    const char* what;
    LyingTcpServer::Lie lie;
  };
  const Case cases[] = {
      {"5 announced, 5 sent", [](const Wire& a) { return prefixed(5, std::span(a).first(5)); }},
      {"5 announced, the whole answer sent", [](const Wire& a) { return prefixed(5, a); }},
      {"5 announced, 3 sent", [](const Wire& a) { return prefixed(5, std::span(a).first(3)); }},
      {"more announced than sent", [](const Wire& a) { return prefixed(a.size() + 40, a); }},
      {"0 announced", [](const Wire& a) { return prefixed(0, std::span(a).first(0)); }},
      {"the query's id and no response behind it",
       [](const Wire& a) {
         Wire body(32, 0);
         std::copy_n(a.begin(), 2, body.begin());
         return prefixed(body.size(), body);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LyingTcpServer upstream(c.lie);
    asio::io_context io;
    auto channel = make_tcp_channel(io.get_executor(), server("127.0.0.1", Protocol::Tcp, upstream.port()));

    Wire first =
        build_query(name("one.example.test."), dns::RType(dns::RType::A), dns::rclass::IN, QueryShape{});
    set_message_id(first, 0x1111);
    // Whatever becomes of the query that met the lie (a cut frame is only
    // noticed at its deadline), it must not poison what follows.
    auto lied = run_until_done(io, channel->exchange(first, Clock::now() + 300ms));
    if (lied) {
      EXPECT_EQ(address_for(*lied), "192.0.2.1");
    }

    for (int i = 0; i < 3; ++i) {
      Wire next =
          build_query(name("two.example.test."), dns::RType(dns::RType::A), dns::rclass::IN, QueryShape{});
      set_message_id(next, static_cast<std::uint16_t>(0x2222 + i));
      auto answer = run_until_done(io, channel->exchange(next, Clock::now() + 5s));
      ASSERT_TRUE(answer) << "query " << i << ": " << answer.error().text;
      EXPECT_EQ(message_id(*answer), 0x2222 + i);
      auto m = dns::decode_message(*answer);
      ASSERT_TRUE(m);
      ASSERT_EQ(m->answers.size(), 1u);
      EXPECT_EQ(m->answers[0].rdata_text(), "192.0.2.2");
    }
    // The lying connection was left open by its server: the client let go of it.
    EXPECT_EQ(upstream.connections(), 2);
    channel->close();
    io.run_for(50ms);
  }
}

}  // namespace
}  // namespace tarndns::resolver
