// Forwarder benchmark against a real upstream (knotd on 127.0.0.1, started
// here and killed at the end):
//   cache_hit_us                           one thread, answers from the cache
//   cache_hit_lookups_per_sec_all_threads  the same on every processor at once
//   miss_overhead_us                       median cache-miss lookup minus the
//                                          median of the same query sent
//                                          straight to the upstream

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "tarndns/core/config.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/testing/knot_peer.hpp"
#include "tarndns/testing/run.hpp"

namespace {

using namespace std::chrono;
using tarndns::forwarder::Forwarder;

using tarndns::testing::run_until_done;

// Loops `n` cached lookups inside one coroutine; returns seconds taken.
asio::awaitable<double> hit_loop(const Forwarder& f, std::size_t n, std::atomic<bool>* failed) {
  auto start = steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    auto r = co_await f.resolve("www.example.test", std::string("default"), tarndns::dns::RType(1));
    if (!r) failed->store(true);
  }
  co_return duration<double>(steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::uint8_t> plain_query(const std::string& name, std::uint16_t id) {
  tarndns::dns::Message m;
  m.header.id = id;
  m.header.rd = true;
  m.questions.push_back({*tarndns::dns::Name::from_text(name), tarndns::dns::RType(1), 1});
  m.edns = tarndns::dns::Edns{};
  return *tarndns::dns::encode_message(m);
}

}  // namespace

int main() {
  std::string zone =
      "$ORIGIN example.test.\n$TTL 3600\n@ SOA ns admin 1 3600 900 604800 60\n@ NS ns\nns A 127.0.0.1\n"
      "www A 192.0.2.10\n* A 192.0.2.99\n";
  tarndns::testing::KnotPeer peer({{"example.test", zone}});
  if (!peer.wait_ready("example.test")) {
    std::fprintf(stderr, "knotd did not start\n");
    return 1;
  }

  tarndns::core::Config config;
  tarndns::core::UpstreamConfig up;
  up.name = "knot";
  up.transport = tarndns::core::Transport::Udp;
  up.address = tarndns::core::SocketAddr::parse("127.0.0.1:" + std::to_string(peer.port()));
  config.upstream.push_back(up);

  asio::io_context io;
  auto built = Forwarder::from_config(config, io.get_executor());
  if (!built) {
    std::fprintf(stderr, "forwarder: %s\n", std::string(built.error().display()).c_str());
    return 1;
  }
  const Forwarder& f = *built;
  std::atomic<bool> failed{false};

  // Warm the cache, then one thread of hits.
  if (!run_until_done(io, f.resolve("www.example.test", std::string("default"), tarndns::dns::RType(1)))) {
    std::fprintf(stderr, "warm-up lookup failed\n");
    return 1;
  }
  run_until_done(io, hit_loop(f, 20000, &failed));  // settle
  const std::size_t hits = 300000;
  double secs = run_until_done(io, hit_loop(f, hits, &failed));
  double hit_us = secs * 1e6 / static_cast<double>(hits);

  // Every processor at once, each with its own runtime thread.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  std::vector<double> took(threads);
  const std::size_t per_thread = 200000;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      asio::io_context local;
      took[t] = run_until_done(local, hit_loop(f, per_thread, &failed));
    });
  }
  for (auto& th : pool) th.join();
  double slowest = *std::max_element(took.begin(), took.end());
  double all_threads = static_cast<double>(per_thread) * threads / slowest;

  // Misses: a fresh name each time (the zone's wildcard answers them all),
  // interleaved with the same query sent straight to knotd.
  asio::ip::udp::socket direct(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  asio::ip::udp::endpoint upstream(asio::ip::make_address("127.0.0.1"), peer.port());
  std::vector<std::uint8_t> buf(65535);
  std::vector<double> miss, straight;
  auto miss_loop = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3000; ++i) {
      auto t0 = steady_clock::now();
      auto r = co_await f.resolve("m" + std::to_string(i) + ".example.test", std::string("default"),
                                  tarndns::dns::RType(1));
      auto t1 = steady_clock::now();
      if (!r) failed = true;
      auto q = plain_query("d" + std::to_string(i) + ".example.test.", static_cast<std::uint16_t>(i));
      auto t2 = steady_clock::now();
      direct.send_to(asio::buffer(q), upstream);
      asio::ip::udp::endpoint from;
      direct.receive_from(asio::buffer(buf), from);
      auto t3 = steady_clock::now();
      if (i >= 200) {  // skip the warm-up
        miss.push_back(duration<double, std::micro>(t1 - t0).count());
        straight.push_back(duration<double, std::micro>(t3 - t2).count());
      }
    }
  };
  // Driven by run(), as the daemon's workers drive the runtime.
  io.restart();
  asio::co_spawn(io, miss_loop(), [&](std::exception_ptr) { io.stop(); });
  io.run();
  double miss_med = median(miss), straight_med = median(straight);

  if (failed) std::fprintf(stderr, "warning: some lookups failed\n");
  std::printf("threads: %u\n", threads);
  std::printf("miss_median_us: %.2f\n", miss_med);
  std::printf("upstream_direct_median_us: %.2f\n", straight_med);
  std::printf("cache_hit_us: %.3f\n", hit_us);
  std::printf("cache_hit_lookups_per_sec_all_threads: %.0f\n", all_threads);
  std::printf("miss_overhead_us: %.2f\n", miss_med - straight_med);
  return failed ? 1 : 0;
}
