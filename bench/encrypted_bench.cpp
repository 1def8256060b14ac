// Upstream transport throughput: queries per second that go all the way to
// the upstream (what a cache miss costs) over plain UDP, DNS over TLS and DNS
// over HTTPS to unbound, and over DNS over QUIC to the DoQ test server (no
// Debian server speaks DoQ; the test server is single-threaded, so its figure
// is a floor rather than a like-for-like comparison).
//
// Last lines, one figure each ("name: value"):
//   udp_miss_qps, dot_miss_qps, doh_miss_qps, doq_miss_qps, and for each
//   the client's CPU time (user + system, this process only, the peers not
//   counted) per answered query: udp_cpu_us_per_query, ...

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "tarndns/dns/message.hpp"
#include "tarndns/resolver/resolver.hpp"
#include "tarndns/resolver/channel.hpp"

#include "tarndns/testing/encrypted_peers.hpp"
#include "tarndns/testing/pki.hpp"
#include "tarndns/testing/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarndns;
using resolver::Clock;
using resolver::Protocol;
using resolver::Wire;
constexpr const char* kHost = testing::kTestHost;

constexpr int kNames = 1000;
constexpr int kInFlight = 64;
constexpr auto kDuration = std::chrono::seconds(3);

std::string name_of(int i) { return "n" + std::to_string(i) + "." + kHost; }
std::string address_of(int i) { return "198.51.100." + std::to_string(i % 250 + 1); }

Wire query(int i, std::uint16_t id) {
  dns::Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back({*dns::Name::from_text(name_of(i)), dns::RType(dns::RType::A), dns::rclass::IN});
  m.edns = dns::Edns{};
  return *dns::encode_message(m);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Figures {
  double qps = 0;
  double cpu_us_per_query = 0;
};

// Queries per second with kInFlight callers sharing one transport, and the
// CPU this process spent per answered query meanwhile.
Figures measure(const resolver::NameServer& server) {
  testing::Runtime rt(2);
  asio::io_context& io = rt.io;
  auto transport = resolver::make_channel(io.get_executor(), server);
  if (!transport) return {};

  // Open the connection first: the figure is about steady traffic.
  auto warm = asio::co_spawn(io, transport->exchange(query(0, 1), Clock::now() + std::chrono::seconds(5)),
                             asio::use_future)
                  .get();
  Figures figures;
  if (warm) {
    std::atomic<std::uint64_t> answered{0}, failed{0};
    const auto until = Clock::now() + kDuration;
    std::atomic<int> running{kInFlight};
    std::promise<void> done;
    for (int w = 0; w < kInFlight; ++w) {
      asio::co_spawn(
          io,
          [&, w]() -> asio::awaitable<void> {
            for (int i = w; Clock::now() < until; i += kInFlight) {
              auto r = co_await transport->exchange(query(i % kNames, static_cast<std::uint16_t>(i)),
                                                    Clock::now() + std::chrono::seconds(2));
              (r ? answered : failed).fetch_add(1, std::memory_order_relaxed);
            }
            if (--running == 0) done.set_value();
          },
          asio::detached);
    }
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    done.get_future().wait();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    figures.qps = static_cast<double>(answered.load()) / secs;
    if (answered.load() > 0) figures.cpu_us_per_query = cpu * 1e6 / static_cast<double>(answered.load());
    if (failed.load() > 0)
      std::printf("  (%llu failed exchanges)\n", static_cast<unsigned long long>(failed.load()));
  } else {
    std::printf("  warm-up failed: %s\n", warm.error().text.c_str());
  }
  transport->close();
  rt.stop();
  return figures;
}

resolver::NameServer server(Protocol p, std::uint16_t port) {
  resolver::NameServer s;
  s.address = asio::ip::make_address("127.0.0.1");
  s.port = port;
  s.protocol = p;
  s.tls_name = kHost;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument picks one case ("udp", "dot", "doh", "doq"), for profiling.
  const std::string only = argc > 1 ? argv[1] : "";
  // A test CA and a certificate for dns.test; SSL_CERT_FILE trusts the CA.
  testing::Pki pki;
  if (!pki.ok) {
    std::fprintf(stderr, "cannot make the test certificates\n");
    return 1;
  }
  testing::Answers answers;
  for (int i = 0; i < kNames; ++i) answers.emplace_back(name_of(i), address_of(i));

  testing::UnboundOptions options;
  options.cert = pki.cert;
  options.key = pki.key;
  options.answers = answers;
  options.threads = 2;
  options.incoming_tcp = 256;
  options.http_streams = 200;
  options.start_polls = 400;
  testing::UnboundPeer unbound(options);
  const std::uint16_t udp_port = unbound.udp_port, tls_port = unbound.tls_port,
                      https_port = unbound.https_port;

  std::unique_ptr<testing::DoqPeer> doq;
  const fs::path doq_server = TARNDNS_DOQ_SERVER;
  std::uint16_t doq_port = 0;
  if (!doq_server.empty() && fs::exists(doq_server)) {
    doq = std::make_unique<testing::DoqPeer>(doq_server, pki.cert, pki.key, answers);
    doq_port = doq->port;
  }

  struct Case {
    const char* name;
    Protocol protocol;
    std::uint16_t port;
  };
  const Case cases[] = {{"udp_miss_qps", Protocol::Udp, udp_port},
                        {"dot_miss_qps", Protocol::Tls, tls_port},
                        {"doh_miss_qps", Protocol::Https, https_port},
                        {"doq_miss_qps", Protocol::Quic, doq_port}};
  std::vector<std::pair<const char*, Figures>> results;
  for (const auto& c : cases) {
    if (!only.empty() && std::string(c.name).rfind(only, 0) != 0) continue;
    std::printf("== %s (%d in flight, %lld s)\n", c.name, kInFlight,
                static_cast<long long>(kDuration.count()));
    results.emplace_back(c.name, c.port != 0 ? measure(server(c.protocol, c.port)) : Figures{});
  }
  for (auto& [name, f] : results) std::printf("%s: %.0f\n", name, f.qps);
  for (auto& [name, f] : results) {
    const std::string label(name);
    std::printf("%s_cpu_us_per_query: %.1f\n", label.substr(0, label.find('_')).c_str(), f.cpu_us_per_query);
  }
  return 0;
}
