#pragma once
// Shared pieces of the encrypted-transport tests: the PKI and processes of
// peer_processes.hpp, real peers (unbound for DoT/DoH, the DoQ test server)
// and in-process TLS servers on free 127.0.0.1 ports, a client runtime, a
// suite fixture holding both, and DNS wire helpers.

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

#include "peer_processes.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/resolver/channel.hpp"

namespace enc {

namespace fs = std::filesystem;
using namespace tarndns;
using resolver::Clock;
using resolver::ChannelError;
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

// unbound serving DNS over TLS and over HTTPS from local data.
struct Unbound {
  TempDir dir;
  std::uint16_t tls_port = 0, https_port = 0, udp_port = 0;
  fs::path conf;
  Process proc;

  // `extra`: further lines for the server section.
  Unbound(const fs::path& cert, const fs::path& key, const std::string& http_endpoint = "/dns-query",
          const std::string& extra = "") {
    tls_port = free_port(SOCK_STREAM);
    https_port = free_port(SOCK_STREAM);
    udp_port = free_port(SOCK_DGRAM);
    conf = dir.path / "unbound.conf";
    std::ofstream c(conf);
    c << "server:\n"
      << "  interface: 127.0.0.1@" << tls_port << "\n"
      << "  interface: 127.0.0.1@" << https_port << "\n"
      << "  interface: 127.0.0.1@" << udp_port << "\n"
      << "  tls-port: " << tls_port << "\n"
      << "  https-port: " << https_port << "\n"
      << "  tls-service-key: \"" << key.string() << "\"\n"
      << "  tls-service-pem: \"" << cert.string() << "\"\n"
      << "  http-endpoint: \"" << http_endpoint << "\"\n"
      << "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n"
      << "  directory: \"" << dir.path.string() << "\"\n  pidfile: \"\"\n"
      << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  do-ip6: no\n  num-threads: 1\n"
      << "  module-config: \"iterator\"\n  access-control: 127.0.0.0/8 allow\n"
      << "  incoming-num-tcp: 100\n  http-max-streams: 100\n"
      << "  local-zone: \"" << kHost << ".\" static\n" << extra;
    for (int i = 0; i < kNames; ++i)
      c << "  local-data: \"" << name_of(i) << ". 300 IN A " << address_of(i) << "\"\n";
    c << "remote-control:\n  control-enable: no\n";
    c.close();
    start();
  }

  void start() {
    proc = Process::start({"unbound", "-d", "-c", conf.string()}, false);
    for (int i = 0; i < 200 && !(tcp_accepts(tls_port) && tcp_accepts(https_port)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(tcp_accepts(tls_port)) << "unbound did not start";
  }
  void restart() {
    proc.stop();
    start();
  }
};

// The DoQ test server.
struct DoqServer {
  Process proc;
  std::uint16_t port = 0;

  DoqServer(const fs::path& cert, const fs::path& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TARNDNS_DOQ_SERVER, "--cert", cert.string(), "--key", key.string()};
    for (int i = 0; i < kNames; ++i) {
      argv.push_back("--answer");
      argv.push_back(name_of(i) + "=" + address_of(i));
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = Process::start(argv, true);
    const std::string line = proc.read_line(std::chrono::seconds(10));
    if (line.rfind("PORT ", 0) == 0) port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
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
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  template <class T>
  T wait(asio::awaitable<T> task) {
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }
};

// A suite fixture with one throw-away PKI for the whole suite and a client
// runtime per test.
template <class Base = testing::Test>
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

inline std::uint16_t id_of(const Wire& w) { return static_cast<std::uint16_t>(w[0] << 8 | w[1]); }

inline resolver::NameServer server(resolver::Protocol protocol, std::uint16_t port, std::string tls_name = kHost) {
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
