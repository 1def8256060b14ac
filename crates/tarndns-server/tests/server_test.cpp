// Integration tests of the server layer on 127.0.0.1: a real io_context run
// by two threads, real sockets on free ports, a small test handler.

#include "tarndns/server/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "response.hpp"
#include "tarndns/core/log_capture.hpp"

namespace tarndns::server {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace log = core::log;

// Answers with `records_for(qname)` A records owned by the question name;
// a question for "throw.test." makes it throw before sending, and one whose
// first label starts with "w" waits a moment first (as an upstream query does).
class TestHandler final : public RequestHandler {
 public:
  asio::awaitable<ResponseInfo> handle_request(const Request& request, ResponseHandle& response) override {
    calls.fetch_add(1);
    last_transport.store(request.via);
    const dns::Question& question = request.message.questions.at(0);
    if (question.name.to_text() == "throw.test.") throw std::runtime_error("handler failure");
    if (const auto labels = question.name.labels(); !labels.empty() && labels[0].starts_with("w")) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    dns::Message answer;
    answer.header = request.message.header;
    answer.header.qr = true;
    answer.header.ra = true;
    answer.questions = request.message.questions;
    std::size_t count = 1;
    const auto labels = question.name.labels();
    if (!labels.empty() && labels[0].starts_with("n")) count = std::stoul(std::string(labels[0].substr(1)));
    for (std::size_t i = 0; i < count; ++i) {
      dns::IpAddress address;
      address.bytes = {10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      answer.answers.push_back(dns::make_a(question.name, 60, address));
    }
    if (request.message.edns) answer.edns = dns::Edns{1232, 0, false, {}};
    co_return co_await response.send(std::move(answer));
  }

  std::atomic<int> calls{0};
  std::atomic<Via> last_transport{Via::Udp};
};

Bytes query_wire(std::uint16_t id, std::string_view qname,
                 std::optional<std::uint16_t> payload = std::nullopt) {
  dns::Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back(
      dns::Question{*dns::Name::from_text(qname), dns::RType(dns::RType::A), dns::rclass::IN});
  if (payload) m.edns = dns::Edns{*payload, 0, false, {}};
  return *dns::encode_message(m);
}

dns::Message decode(const Bytes& wire) {
  auto m = dns::decode_message(wire);
  EXPECT_TRUE(m) << (m ? "" : m.error().error.message);
  return m ? std::move(*m) : dns::Message{};
}

void set_receive_timeout(int fd, int millis) {
  timeval tv{millis / 1000, (millis % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One datagram, or nothing once the socket's receive timeout passes (Asio's
// own receive would wait on past it).
Bytes receive_within_timeout(int fd) {
  Bytes reply(65535);
  const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
  reply.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return reply;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink(capture);
    server = std::make_unique<Server>(io.get_executor(), handler);
    server->set_workers({io.get_executor(), io.get_executor()});  // two readers, one per thread below
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    udp_port = udp.local_endpoint().port();
    server->register_udp(std::move(udp));
    asio::ip::tcp::acceptor tcp(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp_port = tcp.local_endpoint().port();
    server->register_tcp(std::move(tcp), std::chrono::milliseconds(300));
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    server->stop();
    EXPECT_TRUE(server->wait());
    server.reset();
    io.stop();
    for (auto& t : threads) t.join();
    log::set_sink(nullptr);
  }

  // Sends datagrams from one client socket and returns the first reply
  // (empty when none comes within the safety-net timeout).
  Bytes udp_exchange(const std::vector<Bytes>& datagrams) {
    asio::io_context client_io;
    asio::ip::udp::socket client(client_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    set_receive_timeout(client.native_handle(), 5000);
    const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), udp_port);
    for (const Bytes& d : datagrams) client.send_to(asio::buffer(d), target);
    return receive_within_timeout(client.native_handle());
  }

  // The log line is written just after the send, so it may trail the reply.
  std::vector<log::CaptureSink::Record> server_lines(std::size_t at_least) {
    for (int i = 0; i < 500; ++i) {
      auto lines = capture->records_for("tarndns_server");
      if (lines.size() >= at_least) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return capture->records_for("tarndns_server");
  }

  asio::ip::tcp::socket tcp_connect(asio::io_context& client_io) {
    asio::ip::tcp::socket socket(client_io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port));
    set_receive_timeout(socket.native_handle(), 5000);
    return socket;
  }

  static void tcp_send(asio::ip::tcp::socket& socket, const Bytes& message) {
    Bytes framed = {static_cast<std::uint8_t>(message.size() >> 8),
                    static_cast<std::uint8_t>(message.size())};
    framed.insert(framed.end(), message.begin(), message.end());
    asio::write(socket, asio::buffer(framed));
  }

  static Bytes tcp_receive(asio::ip::tcp::socket& socket) {
    std::array<std::uint8_t, 2> prefix{};
    std::error_code ec;
    asio::read(socket, asio::buffer(prefix), ec);
    if (ec) return {};
    Bytes body((prefix[0] << 8) | prefix[1]);
    asio::read(socket, asio::buffer(body), ec);
    return ec ? Bytes{} : body;
  }

  std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
  asio::io_context io;
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::unique_ptr<Server> server;
  std::vector<std::thread> threads;
  std::uint16_t udp_port = 0, tcp_port = 0;
};

TEST_F(ServerTest, UdpQueryIsAnsweredByTheHandlerAndLogged) {
  const dns::Message reply = decode(udp_exchange({query_wire(0x4242, "Mixed.Example.")}));
  EXPECT_EQ(reply.header.id, 0x4242);
  EXPECT_TRUE(reply.header.qr);
  EXPECT_FALSE(reply.header.tc);
  ASSERT_EQ(reply.questions.size(), 1u);
  EXPECT_EQ(reply.questions[0].name.to_text(), "Mixed.Example.");
  ASSERT_EQ(reply.answers.size(), 1u);
  EXPECT_EQ(reply.answers[0].rdata_text(), "10.0.0.0");
  EXPECT_EQ(handler->last_transport.load(), Via::Udp);

  const auto lines = server_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].field("name"), "Mixed.Example.");
  EXPECT_EQ(lines[0].field("type"), "A");
  EXPECT_EQ(lines[0].field("rcode"), "NoError");
  EXPECT_TRUE(lines[0].field("client")->starts_with("127.0.0.1:"));
  EXPECT_EQ(lines[0].field("transport"), "udp");
}

// Answers that come after a wait leave in shared batches: each must still
// reach its own client, also when more are ready at once than one batch holds.
TEST_F(ServerTest, AnswersAfterAWaitEachReachTheirOwnClient) {
  constexpr int kClients = 80;
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), udp_port);
  asio::io_context client_io;
  std::vector<asio::ip::udp::socket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(client_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    set_receive_timeout(clients.back().native_handle(), 5000);
  }
  for (int i = 0; i < kClients; ++i)
    clients[i].send_to(
        asio::buffer(query_wire(static_cast<std::uint16_t>(1000 + i), "w" + std::to_string(i) + ".test.")),
        target);
  for (int i = 0; i < kClients; ++i) {
    Bytes reply = receive_within_timeout(clients[i].native_handle());
    ASSERT_FALSE(reply.empty()) << "no answer for client " << i;
    const dns::Message m = decode(reply);
    EXPECT_EQ(m.header.id, 1000 + i);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name.to_text(), "w" + std::to_string(i) + ".test.");
  }
}

// Both receive loops read one socket: every datagram of a burst larger than
// a batch is served by exactly one of them, answered once, to its sender.
TEST_F(ServerTest, EveryDatagramOfABurstIsAnsweredOnceWhateverLoopTakesIt) {
  constexpr int kClients = 4, kPerClient = 24, kRounds = 4;  // 96 a round: three batches
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), udp_port);
  asio::io_context client_io;
  std::vector<asio::ip::udp::socket> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(client_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    set_receive_timeout(clients.back().native_handle(), 5000);
  }
  int sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerClient; ++i)
      for (int c = 0; c < kClients; ++c) {
        // Every other name waits first, so answers leave both at once and late.
        const int n = (round * kPerClient + i) * kClients + c;
        const std::string name = (n % 2 ? "w" : "a") + std::to_string(n) + ".test.";
        clients[c].send_to(asio::buffer(query_wire(static_cast<std::uint16_t>(n), name)), target);
        ++sent;
      }
    for (int c = 0; c < kClients; ++c) {
      std::set<int> ids;
      for (int i = 0; i < kPerClient; ++i) {
        Bytes reply = receive_within_timeout(clients[c].native_handle());
        ASSERT_FALSE(reply.empty()) << "round " << round << ", client " << c << ": " << ids.size()
                                    << " answers";
        const int id = decode(reply).header.id;
        EXPECT_EQ(id % kClients, c) << "an answer reached another client";
        EXPECT_TRUE(ids.insert(id).second) << "answered twice: " << id;
      }
    }
  }
  EXPECT_EQ(handler->calls.load(), sent);
}

// A socket whose port is shared (SO_REUSEPORT) gets a sibling per further
// worker: two workers, each an io_context run by one thread, both serve,
// every datagram is answered once to its own client from the address it
// was sent to, and TCP connections are taken by the workers in turn.
TEST(ServerWorkers, SharedPortSiblingsAndTcpConnectionsAreServedOnEveryWorker) {
  class ThreadRecorder final : public RequestHandler {
   public:
    asio::awaitable<ResponseInfo> handle_request(const Request& request, ResponseHandle& response) override {
      {
        std::lock_guard lock(mutex);
        (request.via == Via::Udp ? udp_threads : tcp_threads).insert(std::this_thread::get_id());
      }
      dns::Message answer;
      answer.header = request.message.header;
      answer.header.qr = true;
      answer.questions = request.message.questions;
      co_return co_await response.send(std::move(answer));
    }
    std::mutex mutex;
    std::set<std::thread::id> udp_threads, tcp_threads;
  };
  auto handler = std::make_shared<ThreadRecorder>();
  asio::io_context first(1), second(1);
  auto work_first = asio::make_work_guard(first);
  auto work_second = asio::make_work_guard(second);
  Server server(first.get_executor(), handler);
  server.set_workers({first.get_executor(), second.get_executor()});

  asio::ip::udp::socket udp(first, asio::ip::udp::v4());
  udp.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
  udp.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::udp::endpoint target = udp.local_endpoint();
  server.register_udp(std::move(udp));
  asio::ip::tcp::acceptor tcp(first, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const asio::ip::tcp::endpoint tcp_target = tcp.local_endpoint();
  server.register_tcp(std::move(tcp), std::chrono::milliseconds(2000));
  std::thread run_first([&] { first.run(); }), run_second([&] { second.run(); });

  // 32 clients: the kernel spreads them by their addresses, so both
  // siblings get some (all on one would happen once in 2^31 runs).
  asio::io_context client_io;
  std::vector<asio::ip::udp::socket> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back(client_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    set_receive_timeout(clients.back().native_handle(), 5000);
  }
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < 32; ++c)
      clients[static_cast<std::size_t>(c)].send_to(
          asio::buffer(query_wire(static_cast<std::uint16_t>(round * 32 + c), "a.test.")), target);
    for (int c = 0; c < 32; ++c) {
      asio::ip::udp::endpoint from;
      Bytes reply(512);
      const std::size_t n = clients[static_cast<std::size_t>(c)].receive_from(asio::buffer(reply), from);
      reply.resize(n);
      EXPECT_EQ(from, target);
      EXPECT_EQ(decode(reply).header.id, round * 32 + c);
    }
  }
  for (int k = 0; k < 2; ++k) {
    asio::ip::tcp::socket s(client_io);
    s.connect(tcp_target);
    const Bytes q = query_wire(static_cast<std::uint16_t>(500 + k), "a.test.");
    const std::uint8_t length[2] = {0, static_cast<std::uint8_t>(q.size())};
    asio::write(s, asio::buffer(length));
    asio::write(s, asio::buffer(q));
    std::uint8_t got[2];
    asio::read(s, asio::buffer(got));
    Bytes reply(static_cast<std::size_t>(got[0] << 8 | got[1]));
    asio::read(s, asio::buffer(reply));
    EXPECT_EQ(decode(reply).header.id, 500 + k);
  }
  server.stop();
  EXPECT_TRUE(server.wait());
  work_first.reset();
  work_second.reset();
  first.stop();
  second.stop();
  run_first.join();
  run_second.join();
  EXPECT_EQ(handler->udp_threads.size(), 2u);
  EXPECT_EQ(handler->tcp_threads.size(), 2u);
}

TEST_F(ServerTest, TcpQueriesOnOneConnectionAreAnsweredInOrder) {
  asio::io_context client_io;
  auto socket = tcp_connect(client_io);
  // Three queries in one write: the connection serves them one after another.
  Bytes pipelined;
  for (std::uint16_t id : {1, 2, 3}) {
    const Bytes q = query_wire(id, "n" + std::to_string(id) + ".example.");
    pipelined.push_back(static_cast<std::uint8_t>(q.size() >> 8));
    pipelined.push_back(static_cast<std::uint8_t>(q.size()));
    pipelined.insert(pipelined.end(), q.begin(), q.end());
  }
  asio::write(socket, asio::buffer(pipelined));
  for (std::uint16_t id : {1, 2, 3}) {
    const dns::Message reply = decode(tcp_receive(socket));
    EXPECT_EQ(reply.header.id, id);
    EXPECT_EQ(reply.answers.size(), id);
  }
  EXPECT_EQ(handler->last_transport.load(), Via::Tcp);
  // Over TCP nothing is cut: 200 records do not fit 512 or 1232 bytes.
  tcp_send(socket, query_wire(4, "n200.example."));
  const dns::Message big = decode(tcp_receive(socket));
  EXPECT_EQ(big.answers.size(), 200u);
  EXPECT_FALSE(big.header.tc);
}

TEST_F(ServerTest, UndecodableBodyIsAnsweredFormerrWithoutTheHandler) {
  Bytes broken = query_wire(0x1111, "example.");
  broken.resize(broken.size() - 3);  // cut inside the question
  const dns::Message reply = decode(udp_exchange({broken}));
  EXPECT_EQ(reply.header.id, 0x1111);
  EXPECT_TRUE(reply.header.qr);
  EXPECT_TRUE(reply.header.rd);
  EXPECT_EQ(reply.header.rcode, static_cast<std::uint16_t>(dns::Rcode::FormErr));
  EXPECT_TRUE(reply.questions.empty());

  asio::io_context client_io;
  auto socket = tcp_connect(client_io);
  Bytes loop = query_wire(0x2222, "example.");
  loop[12] = 0xC0;  // the question name points at itself
  loop[13] = 12;
  tcp_send(socket, loop);
  const dns::Message tcp_reply = decode(tcp_receive(socket));
  EXPECT_EQ(tcp_reply.header.id, 0x2222);
  EXPECT_EQ(tcp_reply.header.rcode, static_cast<std::uint16_t>(dns::Rcode::FormErr));
  EXPECT_EQ(handler->calls.load(), 0);
  // The connection serves on after a bad message, even one without a header.
  tcp_send(socket, Bytes{1, 2, 3});
  tcp_send(socket, query_wire(0x2223, "example."));
  EXPECT_EQ(decode(tcp_receive(socket)).header.id, 0x2223);
}

TEST_F(ServerTest, OversizedDatagramIsAnsweredFormerr) {
  // A valid message padded past the receive buffer: what arrives is cut, so
  // it is not served as if it were whole.
  Bytes padded = query_wire(0x6666, "example.");
  padded.resize(9000, 0);
  const dns::Message reply = decode(udp_exchange({padded}));
  EXPECT_EQ(reply.header.id, 0x6666);
  EXPECT_EQ(reply.header.rcode, static_cast<std::uint16_t>(dns::Rcode::FormErr));
  EXPECT_EQ(handler->calls.load(), 0);
}

TEST_F(ServerTest, UnreadableHeaderIsDroppedWithAWarning) {
  // The short datagram gets no answer: the first reply is the valid query's.
  const dns::Message reply = decode(udp_exchange({Bytes{0x12, 0x34, 0x01}, query_wire(0x5555, "example.")}));
  EXPECT_EQ(reply.header.id, 0x5555);
  bool warned = false;
  for (const auto& line : server_lines(2))
    if (line.level == log::Level::Warn) {
      warned = true;
      EXPECT_EQ(line.field("bytes"), "3");
      EXPECT_FALSE(line.field("client"));  // warnings never carry the client
    }
  EXPECT_TRUE(warned);
  EXPECT_EQ(handler->calls.load(), 1);
}

TEST_F(ServerTest, UnreadableHeaderWarningsAreRateLimitedAndCounted) {
  auto warnings = [&] {
    std::vector<log::CaptureSink::Record> out;
    for (auto& line : capture->records_for("tarndns_server"))
      if (line.level == log::Level::Warn) out.push_back(std::move(line));
    return out;
  };
  // Every datagram's count ends up in some line: 1 for a line itself plus
  // the ones it says were held back.
  auto accounted = [&] {
    std::uint64_t total = 0;
    for (const auto& line : warnings()) total += 1 + std::stoull(line.field("suppressed").value_or("0"));
    return total;
  };
  constexpr int kFlood = 100;
  const auto started = std::chrono::steady_clock::now();
  std::vector<Bytes> flood(kFlood, Bytes{0x12, 0x34, 0x01});
  flood.push_back(query_wire(0x5555, "example."));
  // The valid query comes last, so its answer means the flood was read.
  EXPECT_EQ(decode(udp_exchange(flood)).header.id, 0x5555);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const auto lines = warnings();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 2u + static_cast<std::size_t>(seconds.count())) << "one line per datagram";
  EXPECT_EQ(lines[0].field("suppressed"), "0");
  EXPECT_EQ(lines[0].field("transport"), "udp");

  // Once the second has passed, the next one is written with the count of
  // those held back, so none goes unreported.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(decode(udp_exchange({Bytes{0x00}, query_wire(0x6666, "example.")})).header.id, 0x6666);
  for (int i = 0; i < 500 && accounted() < kFlood + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(accounted(), kFlood + 1u);
  EXPECT_EQ(handler->calls.load(), 2);
}

TEST_F(ServerTest, TcpClientsBeyondTheBoundAreClosedAndTheRestServed) {
  // A second server with a long idle timeout, so that connections stay
  // open however slowly the test runs.
  Server bounded(io.get_executor(), handler);
  bounded.limit_tcp_clients(3);
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  bounded.register_tcp(std::move(acceptor), std::chrono::seconds(60));

  asio::io_context client_io;
  auto connect = [&] {
    asio::ip::tcp::socket socket(client_io);
    socket.connect(endpoint);
    set_receive_timeout(socket.native_handle(), 5000);
    return socket;
  };
  auto answered = [&](asio::ip::tcp::socket& socket, std::uint16_t id) {
    tcp_send(socket, query_wire(id, "example."));
    const Bytes reply = tcp_receive(socket);
    return !reply.empty() && decode(reply).header.id == id;
  };
  std::vector<asio::ip::tcp::socket> held;
  for (std::uint16_t i = 0; i < 3; ++i) {
    held.push_back(connect());
    EXPECT_TRUE(answered(held.back(), i)) << i;
  }
  // The fourth is accepted and closed at once: the client reads the end.
  auto extra = connect();
  std::array<std::uint8_t, 1> byte{};
  std::error_code ec;
  asio::read(extra, asio::buffer(byte), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  bool warned = false;
  for (int i = 0; i < 500 && !warned; ++i) {
    for (const auto& line : capture->records_for("tarndns_server"))
      warned = warned || (line.message == "tcp client limit reached; new connection closed" &&
                          line.field("limit") == "3" && line.level == log::Level::Warn);
    if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(warned);
  // The held clients are still served.
  for (std::uint16_t i = 0; i < 3; ++i) EXPECT_TRUE(answered(held[i], static_cast<std::uint16_t>(10 + i)));

  // Once one leaves, a new client is served again.
  held.front().close();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    auto again = connect();
    served = answered(again, 99);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  bounded.stop();
  EXPECT_TRUE(bounded.wait());
}

TEST_F(ServerTest, AcceptWithoutDescriptorsIsLoggedAndRetried) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  asio::io_context client_io;
  asio::ip::tcp::socket client(client_io);
  client.open(asio::ip::tcp::v4());
  // The lowest free descriptor number becomes the limit: the process can
  // make no new descriptor, so the server's accept fails with EMFILE.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port));
  bool warned = false;
  for (int i = 0; i < 500 && !warned; ++i) {
    for (const auto& line : capture->records_for("tarndns_server"))
      warned = warned || (line.message == "tcp accept failed; pausing" && line.field("errno") == "EMFILE" &&
                          line.level == log::Level::Warn);
    if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(warned);
  // With descriptors back, the waiting client is accepted and served.
  set_receive_timeout(client.native_handle(), 5000);
  tcp_send(client, query_wire(0x4242, "example."));
  const Bytes reply = tcp_receive(client);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(decode(reply).header.id, 0x4242);
}

TEST_F(ServerTest, UdpResponsesAreCutToTheClientLimit) {
  struct Case {
    std::optional<std::uint16_t> payload;
    std::size_t limit;
  };
  // An A record for "n500.example." costs 16 bytes after the compressed owner.
  for (const Case& c : {Case{std::nullopt, 512}, Case{100, 512}, Case{800, 800}, Case{4096, 1232}}) {
    const Bytes wire = udp_exchange({query_wire(7, "n500.example.", c.payload)});
    ASSERT_FALSE(wire.empty());
    EXPECT_LE(wire.size(), c.limit);
    EXPECT_GT(wire.size(), c.limit - 16 - 1);  // filled up to the last record that fits
    const dns::Message reply = decode(wire);
    EXPECT_TRUE(reply.header.tc);
    EXPECT_LT(reply.answers.size(), 500u);
    EXPECT_EQ(reply.edns.has_value(), c.payload.has_value());
  }
  const dns::Message small = decode(udp_exchange({query_wire(8, "n3.example.")}));
  EXPECT_FALSE(small.header.tc);
  EXPECT_EQ(small.answers.size(), 3u);
}

TEST_F(ServerTest, HandlerFailureBecomesServfail) {
  const dns::Message reply = decode(udp_exchange({query_wire(9, "throw.test.")}));
  EXPECT_EQ(reply.header.id, 9);
  EXPECT_EQ(reply.header.rcode, static_cast<std::uint16_t>(dns::Rcode::ServFail));
  ASSERT_EQ(reply.questions.size(), 1u);
}

TEST_F(ServerTest, IdleTcpConnectionIsClosed) {
  asio::io_context client_io;
  auto socket = tcp_connect(client_io);
  tcp_send(socket, query_wire(10, "example."));
  EXPECT_EQ(decode(tcp_receive(socket)).header.id, 10);
  // Then nothing: the server closes the connection (the receive timeout of
  // the client socket is only a safety net and would show as another error).
  std::array<std::uint8_t, 1> byte{};
  std::error_code ec;
  socket.read_some(asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ServerTest, ClientThatStopsReadingIsDisconnected) {
  asio::io_context client_io;
  asio::ip::tcp::socket socket(client_io);
  socket.open(asio::ip::tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), tcp_port));
  set_receive_timeout(socket.native_handle(), 5000);
  const Bytes q = query_wire(12, "n200.example.");
  Bytes many;
  constexpr int kQueries = 2000;  // far more answer bytes than the socket buffers hold
  for (int i = 0; i < kQueries; ++i) {
    many.push_back(static_cast<std::uint8_t>(q.size() >> 8));
    many.push_back(static_cast<std::uint8_t>(q.size()));
    many.insert(many.end(), q.begin(), q.end());
  }
  asio::write(socket, asio::buffer(many));
  // Read nothing and watch for the server's close (reset or end of stream);
  // the poll timeout is only a safety net.
  pollfd watch{socket.native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&watch, 1, 30000), 1);
  EXPECT_NE(watch.revents & (POLLRDHUP | POLLHUP | POLLERR), 0);
}

TEST_F(ServerTest, StopClosesOpenConnections) {
  asio::io_context client_io;
  auto socket = tcp_connect(client_io);
  tcp_send(socket, query_wire(11, "example."));
  EXPECT_EQ(decode(tcp_receive(socket)).header.id, 11);
  server->stop();
  std::array<std::uint8_t, 1> byte{};
  std::error_code ec;
  socket.read_some(asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(server->wait());
}

TEST_F(ServerTest, ResponsesAreNeverAnsweredWithFormerr) {
  Bytes broken = query_wire(0x3333, "example.");
  broken[2] |= 0x80;  // QR: this is a response
  broken.resize(broken.size() - 3);
  const dns::Message reply = decode(udp_exchange({broken, query_wire(0x4444, "example.")}));
  EXPECT_EQ(reply.header.id, 0x4444);
}

TEST_F(ServerTest, UdpResponsesAreDroppedAndTcpResponsesReachTheHandler) {
  Bytes response = query_wire(0x7777, "example.");
  response[2] |= 0x80;  // QR: a well-formed response, e.g. a spoofed reflection
  const dns::Message reply = decode(udp_exchange({response, query_wire(0x7778, "example.")}));
  EXPECT_EQ(reply.header.id, 0x7778);
  EXPECT_EQ(handler->calls.load(), 1);

  asio::io_context client_io;
  auto socket = tcp_connect(client_io);
  tcp_send(socket, response);
  EXPECT_EQ(decode(tcp_receive(socket)).header.id, 0x7777);
  EXPECT_EQ(handler->calls.load(), 2);
}

TEST(ServerLifecycle, WaitReportsAFailedListenerAndStopEndsTheRest) {
  asio::io_context io;
  auto handler = std::make_shared<TestHandler>();
  Server server(io.get_executor(), handler);
  EXPECT_TRUE(server.wait());  // nothing registered: finished at once
  server.set_workers(
      {io.get_executor(), io.get_executor(), io.get_executor()});  // each reader reports its end

  asio::ip::udp::socket good(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  server.register_udp(std::move(good));
  asio::ip::udp::socket closed(io, asio::ip::udp::v4());
  closed.close();  // its receive fails at once
  server.register_udp(std::move(closed));
  std::thread runner([&] { io.run(); });

  auto waiting = asio::co_spawn(io, server.finished(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  server.stop();
  const ServerResult result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("udp receive"), std::string::npos);
  runner.join();
}

TEST(ResponseLimit, ClampsTheAdvertisedSize) {
  Request request;
  EXPECT_EQ(client_size_limit(request), 512u);
  request.message.edns = dns::Edns{0, 0, false, {}};
  EXPECT_EQ(client_size_limit(request), 512u);
  request.message.edns->payload_size = 1232;
  EXPECT_EQ(client_size_limit(request), 1232u);
  request.message.edns->payload_size = 65535;
  EXPECT_EQ(client_size_limit(request), 1232u);
  request.via = Via::Tcp;
  EXPECT_EQ(client_size_limit(request), 65535u);
}

}  // namespace
}  // namespace tarndns::server
