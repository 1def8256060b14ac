// The health prober: one probe per group in turn at every interval.

#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "health_registry.hpp"
#include "tarndns/core/audit.hpp"
#include "tick.hpp"

namespace tarndns::forwarder {
namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

// Probes every group one after another, each probe awaited before the next starts. It stops at the
// first record the registry refuses with a poisoned lock, and the groups after that one are left
// unprobed in this pass.
asio::awaitable<std::expected<void, HealthLockPoisoned>> HealthMonitor::probe_all() {
  auto ex = co_await asio::this_coro::executor;
  // The names are copied first, so the loop below holds plain strings and no iterator into
  // `forwarder_->groups` across its awaits.
  std::vector<std::string> names;
  names.reserve(forwarder_->groups.size());
  for (auto& [name, group] : forwarder_->groups) names.push_back(name);

  for (auto& group : names) {
    // The counter is shared across groups and passes, so every probe name differs. For example,
    // two groups over two passes ask hc-0 through hc-3 of the probe domain.
    auto seq = probe_seq_.fetch_add(1, std::memory_order_relaxed);
    auto probe_name = fmt::format("hc-{}.{}", seq, config_.probe_domain);
    auto started = SteadyClock::now();

    asio::steady_timer timer(ex, std::chrono::milliseconds(config_.timeout_ms));
    // The lookup races the timer, and `wait_for_one` completes when the first one finishes and
    // cancels the other. `resolve_error` is the spawned coroutine's exception, which is set when
    // the timer wins and the lookup is cancelled.
    auto [order, resolve_error, result, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, forwarder_->resolve(probe_name, group, dns::RType(dns::RType::A)),
                           asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    (void)order;

    // Latency comes from the steady clock, clamped at zero before the unsigned cast.
    auto elapsed = SteadyClock::now() - started;
    auto latency = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

    // An answer that was ready counts even when the timer fired as well.
    std::optional<std::string> error_code;
    // Any exception from the lookup, including its cancellation by the timer, is recorded as a
    // query timeout. NxDomain and NoData are successful results, so they leave `error_code` empty.
    if (resolve_error) {
      error_code = std::string(core::error_code(core::ErrorKind::QueryTimeout));
    } else if (!result) {
      error_code = std::string(result.error().code());
    }
    // The probe time is stored in wall-clock seconds, while the latency above uses the steady
    // clock.
    auto now_unix = core::unix_seconds(std::chrono::system_clock::now());
    auto recorded = registry_->record_probe(
        group, error_code ? std::optional<std::string_view>(*error_code) : std::nullopt, latency, now_unix);
    if (!recorded) co_return std::unexpected(recorded.error());
  }
  co_return std::expected<void, HealthLockPoisoned>{};
}

namespace {

// Each turn races the tick timer against the shutdown watch, then runs one full pass inline. A
// shutdown sent during a pass is only seen at the next wait.
asio::awaitable<void> prober_loop(std::shared_ptr<HealthMonitor> monitor, std::chrono::seconds period,
                                  std::shared_ptr<const core::Watch<bool>> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The first deadline is already due, so the first wait finishes almost at once.
  auto next = SteadyClock::now();  // the first pass runs at once
  for (;;) {
    timer.expires_at(next);
    auto [order, timer_ec, shutdown_error] =
        co_await asio::experimental::make_parallel_group(
            timer.async_wait(asio::experimental::deferred),
            asio::co_spawn(ex, shutdown->wait_for(true), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    // Index 1 is the shutdown branch. The loop returns only when that wait succeeded and the value
    // is true. Otherwise it re-arms for the same `next`, because `next` was not advanced.
    if (order[0] == 1) {
      if (!shutdown_error && shutdown->get()) co_return;
      continue;
    }
    // A tick seen late (a pass ran past it) moves the schedule.
    next = next_tick(next, SteadyClock::now(), period);

    auto pass = co_await monitor->probe_all();
    if (!pass) {
      // A poisoned lock ends the loop for good, and nothing restarts it.
      std::fprintf(stderr, "%s\n", HealthLockPoisoned::message.data());
      co_return;
    }
  }
}

}  // namespace

// Spawns the loop and awaits it, so the caller completes only when the loop returns on shutdown or
// on a poisoned lock.
asio::awaitable<void> HealthMonitor::run_prober(std::shared_ptr<HealthMonitor> monitor,
                                                std::shared_ptr<const core::Watch<bool>> shutdown) {
  auto ex = co_await asio::this_coro::executor;
  const auto period = std::chrono::seconds(monitor->config_.interval_secs);
  // On a strand of its own: the races below never complete on two threads.
  co_await asio::co_spawn(asio::make_strand(ex), prober_loop(std::move(monitor), period, std::move(shutdown)),
                          asio::use_awaitable);
}

}  // namespace tarndns::forwarder
