/*
 * Gives the forwarder and health tests a scripted resolver and small builders. `FakeResolver`
 * records each queried name as text, then answers from a script that a test can swap with `set`.
 * The helpers build scripted results, an upstream config and a `Forwarder` whose groups each wrap
 * a given fake. A test drives a coroutine with `run_until_done`, then reads `asked()` to see the
 * names queried in order.
 */
#pragma once
// A scripted stand-in for a group's stub resolver, with the shared runner
// that drives a coroutine to its end.

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tarndns/core/config.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/testing/run.hpp"

namespace tarndns::forwarder::testing {

using namespace std::chrono_literals;

using tarndns::testing::run_until_done;

class FakeResolver final : public UpstreamResolver {
 public:
  using Script = std::function<asio::awaitable<resolver::LookupResult>(const dns::Name&, dns::RType)>;
  explicit FakeResolver(Script s) : script_(std::move(s)) {}

  // The name is recorded before the script runs, so a lookup that is later cancelled still shows
  // in `asked()`. The lock is released before the await.
  asio::awaitable<resolver::LookupResult> lookup(dns::Name name, dns::RType type) override {
    {
      std::lock_guard l(mutex_);
      asked_.push_back(name.to_text());
    }
    co_return co_await script_(name, type);
  }
  void set(Script s) { script_ = std::move(s); }
  // Returns a copy taken under the lock, so the caller never shares the vector with later lookups.
  std::vector<std::string> asked() {
    std::lock_guard l(mutex_);
    return asked_;
  }

 private:
  Script script_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

inline FakeResolver::Script returns(resolver::LookupResult r) {
  // The lambda holds its own copy of `r`, so every call yields the same result.
  return [r](const dns::Name&, dns::RType) -> asio::awaitable<resolver::LookupResult> { co_return r; };
}
inline resolver::LookupResult no_records(std::uint16_t rcode, bool soa = true) {
  // `rcode` and the SOA flag decide the classification. For example, rcode 3 becomes NxDomain and
  // rcode 0 becomes NoData.
  return std::unexpected(resolver::LookupError{resolver::LookupError::Kind::NoRecords, rcode, soa, {}});
}
inline resolver::LookupResult failure(resolver::LookupError::Kind kind, std::string text) {
  return std::unexpected(resolver::LookupError{kind, 0, false, std::move(text)});
}

inline core::UpstreamConfig upstream(std::string name, core::Transport t, std::string group = "default") {
  core::UpstreamConfig u;
  u.name = std::move(name);
  u.transport = t;
  u.group = std::move(group);
  return u;
}

// A forwarder whose groups are backed by the given fakes.
inline std::shared_ptr<Forwarder> forwarder_with(
    const std::map<std::string, std::shared_ptr<FakeResolver>>& fakes) {
  // Only the default group is set and no fallback group is set. If the map has no "default" entry,
  // resolving without a group fails. Passing one fake under two names makes both groups share it.
  auto f = std::make_shared<Forwarder>();
  f->default_group = "default";
  for (auto& [name, fake] : fakes) {
    auto g = std::make_shared<Group>();
    g->name = name;
    g->resolver = fake;
    f->groups.emplace(name, g);
  }
  return f;
}

}  // namespace tarndns::forwarder::testing
