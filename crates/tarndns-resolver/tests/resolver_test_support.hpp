/*
 * Builds DNS responses to a given query and scripted fake servers that the resolver reaches
 * through its ChannelMaker. A test adds a handler per server to a FakeNetwork, keyed by address,
 * port and protocol; maker() then hands the resolver a FakeChannel for each known key and nullptr
 * for any other. Each FakeChannel records the query in its FakeServer under the server's mutex
 * before awaiting the handler, so calls() counts queries received. The handler factories cover
 * answering, failing at once, waiting out the deadline and answering late, with answer_to plus
 * with_answers or with_rcode shaping each response.
 */
#pragma once
// Shared by the resolver tests: building answers to a query and scripted
// fake transports, beside the common scaffolding (coroutine runner, knotd
// peer, signing) of tarndns_testing.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "tarndns/dns/message.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/resolver/resolver.hpp"
#include "tarndns/resolver/channel.hpp"

#include "tarndns/testing/run.hpp"

namespace tarndns::resolver::testing {

using namespace std::chrono_literals;
using Exchange = std::expected<Wire, ChannelError>;

// The shared runners and peers are the resolver tests' too.
using namespace tarndns::testing;

// Dereferences the parse result unchecked, so callers pass only valid names in text form.
inline dns::Name name(std::string_view text) { return *dns::Name::from_text(text); }

inline dns::Record a_record(std::string_view owner, std::uint32_t ttl, std::string_view ip) {
  return *dns::make_a(name(owner), ttl, ip);
}

// Builds SOA rdata by hand: the zone as both names, then five 32-bit fields in network byte order,
// the last being minimum and the other four fixed.
inline dns::Record soa_record(std::string_view zone, std::uint32_t ttl, std::uint32_t minimum) {
  auto z = name(zone);
  std::vector<std::uint8_t> rdata(z.wire().begin(), z.wire().end());  // MNAME
  rdata.insert(rdata.end(), z.wire().begin(), z.wire().end());        // RNAME
  for (std::uint32_t v : {1u, 3600u, 900u, 604800u, minimum}) {
    rdata.push_back(static_cast<std::uint8_t>(v >> 24));
    rdata.push_back(static_cast<std::uint8_t>(v >> 16));
    rdata.push_back(static_cast<std::uint8_t>(v >> 8));
    rdata.push_back(static_cast<std::uint8_t>(v));
  }
  return dns::Record(z, dns::RType(dns::RType::SOA), dns::rclass::IN, ttl, std::move(rdata));
}

// The response to `query` (id and question copied), shaped by `fill`.
inline Wire answer_to(const Wire& query, const std::function<void(dns::Message&)>& fill) {
  // The query is dereferenced unchecked, so it must decode. Copying the whole header keeps the id
  // and flags such as rd; fill runs last and may overwrite any of it, as the tc and rcode fillers
  // do.
  auto q = dns::decode_message(query);
  dns::Message m;
  m.header = q->header;
  m.header.qr = true;
  m.header.ra = true;
  m.questions = q->questions;
  fill(m);
  return *dns::encode_message(m);
}

inline std::function<void(dns::Message&)> with_answers(std::vector<dns::Record> records) {
  return [records = std::move(records)](dns::Message& m) { m.answers = records; };
}
// With soa set, adds an SOA for example.test. with TTL 300 and minimum 60 to the authority
// section, whatever the question's name.
inline std::function<void(dns::Message&)> with_rcode(std::uint16_t rcode, bool soa = false) {
  return [rcode, soa](dns::Message& m) {
    m.header.rcode = rcode;
    if (soa) m.authority.push_back(soa_record("example.test.", 300, 60));
  };
}

// A scripted server behind a fake transport.
struct FakeServer {
  using Handler = std::function<asio::awaitable<Exchange>(const Wire& query, Clock::time_point deadline)>;
  Handler handler;
  // Guards queries, which FakeChannel appends to and calls() reads.
  std::mutex mutex;
  // Every query received, in arrival order, as it was sent on the wire.
  std::vector<Wire> queries;

  std::size_t calls() {
    std::lock_guard l(mutex);
    return queries.size();
  }
};

inline FakeServer::Handler reply(std::function<void(dns::Message&)> fill) {
  return
      [fill](const Wire& q, Clock::time_point) -> asio::awaitable<Exchange> { co_return answer_to(q, fill); };
}
// Fails every query at once with this channel error, without waiting for the deadline.
inline FakeServer::Handler fail(ChannelError::Kind kind, std::string text) {
  return [kind, text](const Wire&, Clock::time_point) -> asio::awaitable<Exchange> {
    co_return std::unexpected(ChannelError{kind, text});
  };
}
// Waits for the deadline, then times out: a server that never answers.
inline FakeServer::Handler silent() {
  return [](const Wire&, Clock::time_point deadline) -> asio::awaitable<Exchange> {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::unexpected(ChannelError{ChannelError::Kind::Timeout, "request timed out"});
  };
}
// Answers after `delay`.
inline FakeServer::Handler delayed(std::chrono::milliseconds delay, std::function<void(dns::Message&)> fill) {
  // Ignores the deadline: the answer comes after delay even if that is later.
  return [delay, fill](const Wire& q, Clock::time_point) -> asio::awaitable<Exchange> {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return answer_to(q, fill);
  };
}

class FakeChannel final : public Channel {
 public:
  explicit FakeChannel(std::shared_ptr<FakeServer> s) : server_(std::move(s)) {}
  asio::awaitable<Exchange> exchange(Wire query, Clock::time_point deadline) override {
    {
      // The lock is released before the handler is awaited, so it is never held across a
      // suspension.
      std::lock_guard l(server_->mutex);
      server_->queries.push_back(query);
    }
    // Awaiting a local copy keeps the std::function, and with it the coroutine lambda's captures,
    // alive until the exchange finishes, even if the server's handler is replaced meanwhile.
    auto handler = server_->handler;
    co_return co_await handler(query, deadline);
  }
  void close() override {}

 private:
  std::shared_ptr<FakeServer> server_;
};

// Fake servers keyed by "address:port/protocol"; a key without a server
// gets nullptr (protocol not available).
struct FakeNetwork {
  std::map<std::string, std::shared_ptr<FakeServer>> servers;

  static std::string key(const NameServer& s) {
    return s.address.to_string() + ":" + std::to_string(s.port) + "/" +
           std::to_string(static_cast<int>(s.protocol));
  }
  // Replaces any server already at this key; the returned pointer is shared with every channel
  // made for it later.
  std::shared_ptr<FakeServer> add(const NameServer& s, FakeServer::Handler h) {
    auto f = std::make_shared<FakeServer>();
    f->handler = std::move(h);
    servers[key(s)] = f;
    return f;
  }
  // The maker captures this and looks servers up at call time, so the FakeNetwork must outlive it
  // and servers added later are still found; the executor is ignored.
  ChannelMaker maker() {
    return [this](asio::any_io_executor, const NameServer& s) -> std::shared_ptr<Channel> {
      auto it = servers.find(key(s));
      if (it == servers.end()) return nullptr;
      return std::make_shared<FakeChannel>(it->second);
    };
  }
};

// trust_negative defaults to true; the member between protocol and it is left empty.
inline NameServer server(std::string_view ip, Protocol p, std::uint16_t port = 53,
                         bool trust_negative = true) {
  return NameServer{asio::ip::make_address(std::string(ip)), port, p, {}, trust_negative};
}

}  // namespace tarndns::resolver::testing
