#pragma once
// Shared pieces of the encrypted-transport tests: the throw-away PKI, the
// real peers (unbound for DoT/DoH, the DoQ test server) and the client
// runtime of tarndns_testing with this suite's answers and GoogleTest
// checks, in-process TLS servers on free 127.0.0.1 ports, a suite fixture
// holding the PKI and a runtime, and DNS wire helpers.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tarndns/dns/big_endian.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/resolver/channel.hpp"

#include "tarndns/testing/encrypted_peers.hpp"
#include "tarndns/testing/pki.hpp"
#include "tarndns/testing/process.hpp"
#include "tarndns/testing/run.hpp"

namespace tarndns::core {}  // namespace tarndns::core

namespace enc {

namespace fs = std::filesystem;
// Aliases rather than `using namespace tarndns`, which would make
// `testing` ambiguous between GoogleTest and tarndns::testing.
namespace core = tarndns::core;
namespace dns = tarndns::dns;
namespace resolver = tarndns::resolver;
using tarndns::testing::bind_loopback;
using tarndns::testing::free_port;
using tarndns::testing::Pki;
using tarndns::testing::Process;
using tarndns::testing::tcp_accepts;
using tarndns::testing::TempDir;
inline constexpr const char* kHost = tarndns::testing::kTestHost;

using resolver::ChannelError;
using resolver::Clock;
using resolver::Wire;
using Result = std::expected<Wire, ChannelError>;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Number of established TCP connections to 127.0.0.1:port seen from the
// client side (the local port differs from `port`).
inline int established_to(std::uint16_t port) {
  int count = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state;
    s >> slot >> local >> remote >> state;
    auto port_of = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
    if (state == "01" && port_of(remote) == port && port_of(local) != port) ++count;
  }
  return count;
}

// The names every peer answers: n<i>.dns.test -> 192.0.2.<i>.
inline constexpr int kNames = 20;
inline std::string name_of(int i) { return "n" + std::to_string(i) + "." + kHost; }
inline std::string address_of(int i) { return "192.0.2." + std::to_string(i); }

inline tarndns::testing::Answers answers() {
  tarndns::testing::Answers out;
  for (int i = 0; i < kNames; ++i) out.emplace_back(name_of(i), address_of(i));
  return out;
}

// unbound serving DNS over TLS and over HTTPS from local data.
struct Unbound : tarndns::testing::UnboundPeer {
  // `extra`: further lines for the server section.
  Unbound(const fs::path& cert, const fs::path& key, const std::string& http_endpoint = "/dns-query",
          const std::string& extra = "")
      : UnboundPeer(options(cert, key, http_endpoint, extra)) {
    expect_started();
  }
  void restart() {
    proc.stop();
    start();
    expect_started();
  }

 private:
  static tarndns::testing::UnboundOptions options(const fs::path& cert, const fs::path& key,
                                                  const std::string& http_endpoint,
                                                  const std::string& extra) {
    tarndns::testing::UnboundOptions o;
    o.cert = cert;
    o.key = key;
    o.answers = answers();
    o.http_endpoint = http_endpoint;
    o.extra = extra;
    return o;
  }
  void expect_started() { ASSERT_TRUE(tcp_accepts(tls_port)) << "unbound did not start"; }
};

// The DoQ test server.
struct DoqServer : tarndns::testing::DoqPeer {
  DoqServer(const fs::path& cert, const fs::path& key, std::vector<std::string> extra = {})
      : DoqPeer(TARNDNS_DOQ_SERVER, cert, key, answers(), std::move(extra)) {
    EXPECT_NE(port, 0) << "DoQ test server did not start";
  }
};

// A TLS server on a free 127.0.0.1 port, run on a thread of its own: each
// connection is accepted, its handshake done, and then handed to `serve`
// with its index (0 for the first). Owners that `serve` reaches into declare
// it last, so it stops before they go.
class TlsTestServer {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  using Serve = std::function<asio::awaitable<void>(Stream&, int index)>;

  TlsTestServer(const fs::path& cert, const fs::path& key, Serve serve,
                const std::function<void(asio::ssl::context&)>& configure = {})
      : ctx_(asio::ssl::context::tls_server), acceptor_(io_), serve_(std::move(serve)) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), asio::ssl::context::pem);
    if (configure) configure(ctx_);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsTestServer() {
    io_.stop();
    thread_.join();
  }
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }  // accepted so far

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, run(std::move(socket), connections_++), asio::detached);
    }
  }

  asio::awaitable<void> run(asio::ip::tcp::socket socket, int index) {
    Stream s(std::move(socket), ctx_);
    try {
      co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await serve_(s, index);
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  Serve serve_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A multi-threaded client runtime.
using tarndns::testing::Runtime;

// A suite fixture with one throw-away PKI for the whole suite and a client
// runtime per test.
template <class Base = ::testing::Test>
class PkiSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    EXPECT_TRUE(pki_->ok) << "cannot make the test certificates";
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static inline Pki* pki_ = nullptr;
  Runtime rt_;
};

inline Wire query(const std::string& name, std::uint16_t id, std::uint16_t type = dns::RType::A) {
  dns::Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back({*dns::Name::from_text(name), dns::RType(type), dns::rclass::IN});
  m.edns = dns::Edns{};
  return *dns::encode_message(m);
}

// The first A record's address of an answer, or "" when there is none.
inline std::string first_a(const Wire& answer) {
  auto m = dns::decode_message(answer);
  if (!m) return "";
  for (const auto& r : m->answers)
    if (r.type() == dns::RType::A) return r.rdata_text();
  return "";
}

// The answer to `q` an in-process server gives: its question with one A
// record for `address`.
inline Wire answer_with(const Wire& q, const char* address) {
  auto m = dns::decode_message(q);
  if (!m || m->questions.empty()) return {};
  dns::Message a;
  a.header = m->header;
  a.header.qr = true;
  a.header.ra = true;
  a.questions = m->questions;
  a.answers.push_back(*dns::make_a(m->questions[0].name, 300, address));
  return *dns::encode_message(a);
}

inline std::uint16_t id_of(const Wire& w) { return dns::get16(w.data()); }

inline resolver::NameServer server(resolver::Protocol protocol, std::uint16_t port,
                                   std::string tls_name = kHost) {
  resolver::NameServer s;
  s.address = asio::ip::make_address("127.0.0.1");
  s.port = port;
  s.protocol = protocol;
  s.tls_name = std::move(tls_name);
  return s;
}

inline Clock::time_point in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

// Starts `n` exchanges at once (query `query_for(i)` each) and collects
// their outcomes in order.
inline std::vector<Result> exchange_all(Runtime& rt, resolver::Channel& t, int n,
                                        const std::function<Wire(int)>& query_for,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<std::future<Result>> futures;
  for (int i = 0; i < n; ++i)
    futures.push_back(asio::co_spawn(rt.io, t.exchange(query_for(i), in(timeout)), asio::use_future));
  std::vector<Result> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

}  // namespace enc
