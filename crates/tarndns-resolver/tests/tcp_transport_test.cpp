// The TCP transport against a hand-made server: pipelined queries on one
// connection answered out of order, stray answers ignored, and a new
// connection after the server closes the old one.

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <thread>

#include "query_wire.hpp"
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

TEST(TcpTransport, PipelinedOutOfOrderAndReconnect) {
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
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      auto res = co_await r.lookup(name(i == 0 ? "one.example.test." : "two.example.test."), dns::RType(dns::RType::A));
      got[i] = res ? (*res)[0].rdata_text() : res.error().display();
      ++done;
    }, asio::detached);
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

}  // namespace
}  // namespace tarndns::resolver
