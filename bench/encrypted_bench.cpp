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
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "peer_processes.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/resolver/resolver.hpp"
#include "tarndns/resolver/channel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarndns;
using resolver::Clock;
using resolver::Protocol;
using resolver::Wire;
using enc::kHost;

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
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Figures {
  double qps = 0;
  double cpu_us_per_query = 0;
};

// Queries per second with kInFlight callers sharing one transport, and the
// CPU this process spent per answered query meanwhile.
Figures measure(const resolver::NameServer& server) {
  asio::io_context io;
  auto transport = resolver::make_channel(io.get_executor(), server);
  if (!transport) return {};
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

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
    if (failed.load() > 0) std::printf("  (%llu failed exchanges)\n", static_cast<unsigned long long>(failed.load()));
  } else {
    std::printf("  warm-up failed: %s\n", warm.error().text.c_str());
  }
  transport->close();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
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
  enc::Pki pki;
  if (!pki.ok) {
    std::fprintf(stderr, "cannot make the test certificates\n");
    return 1;
  }
  const std::string d = pki.dir.path.string();

  const std::uint16_t udp_port = enc::free_port(SOCK_DGRAM), tls_port = enc::free_port(SOCK_STREAM),
                      https_port = enc::free_port(SOCK_STREAM);
  {
    std::ofstream c(d + "/unbound.conf");
    c << "server:\n  interface: 127.0.0.1@" << udp_port << "\n  interface: 127.0.0.1@" << tls_port
      << "\n  interface: 127.0.0.1@" << https_port << "\n  tls-port: " << tls_port << "\n  https-port: " << https_port
      << "\n  tls-service-key: \"" << pki.key.string() << "\"\n  tls-service-pem: \"" << pki.cert.string() << "\"\n"
      << "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  directory: \"" << d << "\"\n  pidfile: \"\"\n"
      << "  use-syslog: no\n  verbosity: 0\n  do-ip6: no\n  num-threads: 2\n  module-config: \"iterator\"\n"
      << "  access-control: 127.0.0.0/8 allow\n  incoming-num-tcp: 256\n  http-max-streams: 200\n"
      << "  local-zone: \"" << kHost << ".\" static\n";
    for (int i = 0; i < kNames; ++i) c << "  local-data: \"" << name_of(i) << ". 300 IN A " << address_of(i) << "\"\n";
    c << "remote-control:\n  control-enable: no\n";
  }
  auto unbound = enc::Process::start({"unbound", "-d", "-c", d + "/unbound.conf"}, false);
  for (int i = 0; i < 400 && !(enc::tcp_accepts(tls_port) && enc::tcp_accepts(https_port)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));

  enc::Process doq;
  const fs::path doq_server =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tests/peers/doq-server/tarndns-doq-server";
  std::uint16_t doq_port = 0;
  if (fs::exists(doq_server)) {
    std::vector<std::string> args = {doq_server.string(), "--cert", pki.cert.string(), "--key", pki.key.string()};
    for (int i = 0; i < kNames; ++i) {
      args.push_back("--answer");
      args.push_back(name_of(i) + "=" + address_of(i));
    }
    doq = enc::Process::start(args, true);
    const std::string line = doq.read_line(std::chrono::seconds(10));
    if (line.rfind("PORT ", 0) == 0) doq_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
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
    std::printf("== %s (%d in flight, %lld s)\n", c.name, kInFlight, static_cast<long long>(kDuration.count()));
    results.emplace_back(c.name, c.port != 0 ? measure(server(c.protocol, c.port)) : Figures{});
  }
  for (auto& [name, f] : results) std::printf("%s: %.0f\n", name, f.qps);
  for (auto& [name, f] : results) {
    const std::string label(name);
    std::printf("%s_cpu_us_per_query: %.1f\n", label.substr(0, label.find('_')).c_str(), f.cpu_us_per_query);
  }
  return 0;
}
