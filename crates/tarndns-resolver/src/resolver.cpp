// The lookup: cache, then rounds over the ranked name servers, two at a
// time in parallel, datagram servers first and stream servers after an
// error, TC answers repeated over TCP at the same server. Every request of
// one lookup, the key fetches of its validation included, shares the
// lookup's deadline, so the timeout a user sets is the longest a client
// waits. Lookups waiting on the servers are bounded.

#include "tarndns/resolver/resolver.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cache.hpp"
#include "dnssec/validator.hpp"
#include "message_id.hpp"
#include "miss_merge.hpp"
#include "query_wire.hpp"
#include "ranking.hpp"
#include "tarndns/core/log.hpp"
#include "tarndns/core/log_rate.hpp"
#include "tarndns/dns/framing.hpp"
#include "tarndns/dns/message.hpp"
#include "ttl.hpp"

namespace tarndns::resolver {
namespace {

bool is_datagram(Protocol p) noexcept { return p == Protocol::Udp || p == Protocol::Quic; }

std::string_view protocol_text(Protocol p) noexcept {
  switch (p) {
    case Protocol::Udp: return "UDP";
    case Protocol::Tcp: return "TCP";
    case Protocol::Tls: return "DNS-over-TLS";
    case Protocol::Https: return "DNS-over-HTTPS";
    case Protocol::Quic: return "DNS-over-QUIC";
  }
  return "unknown";
}

// What one request to one server came to.
struct Outcome {
  enum class Kind {
    Answer,  // records: the lookup is done
    Final,   // a trusted negative answer: the lookup is done
    Error,   // try elsewhere
  };
  Kind kind = Kind::Error;
  LookupResult result{std::unexpect, LookupError{}};
  std::optional<std::uint32_t> negative_ttl;
  // The whole answer, kept only when it is to be validated.
  std::shared_ptr<const dns::Message> message;
};

Outcome error_outcome(LookupError e) {
  Outcome o;
  o.result = std::unexpected(std::move(e));
  return o;
}

LookupError from_channel(const ChannelError& e) {
  switch (e.kind) {
    case ChannelError::Kind::Timeout: return {LookupError::Kind::Timeout, 0, false, e.text, e.cause};
    case ChannelError::Kind::Protocol: return {LookupError::Kind::Protocol, 0, false, e.text, e.cause};
    case ChannelError::Kind::Other: break;
  }
  return {LookupError::Kind::Other, 0, false, e.text, e.cause};
}

// Which of two failures says more about the query.
int weight(const LookupError& e) noexcept {
  switch (e.kind) {
    case LookupError::Kind::NoRecords: return (e.rcode == 0 || e.rcode == 3) ? 4 : 3;
    case LookupError::Kind::Protocol: return 2;
    case LookupError::Kind::Timeout: return 1;
    case LookupError::Kind::Other: return 0;
  }
  return 0;
}

bool is_dnssec_type(dns::RType t) noexcept {
  return t == dns::RType::RRSIG || t == dns::RType::NSEC || t == 50 /* NSEC3 */ || t == dns::RType::DNSKEY ||
         t == dns::RType::DS;
}

using OutcomeChannel = asio::experimental::concurrent_channel<void(asio::error_code, Outcome)>;

namespace log = core::log;
constexpr std::string_view kLogTarget = "tarndns_resolver";

// Lookups one resolver lets wait on its servers at once: a quarter of the
// process's descriptors, shared by the requests a lookup has out at a time
// (`concurrency`), within bounds that keep a tiny limit usable and a huge
// one from turning into unbounded memory.
std::size_t lookup_bound(const ResolverOptions& o) {
  if (o.max_lookups_in_flight != 0) return o.max_lookups_in_flight;
  constexpr std::size_t kFloor = 16, kCeiling = 16384;
  rlimit limit{};
  std::uint64_t descriptors = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    descriptors = limit.rlim_cur == RLIM_INFINITY ? kCeiling * 64 : limit.rlim_cur;
  const std::uint64_t bound = descriptors / 4 / std::max(1u, o.concurrency);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(bound, kFloor, kCeiling));
}

// A lookup's place among those waiting on the servers, when there was one.
class InFlight {
 public:
  InFlight(std::atomic<std::size_t>& count, std::size_t bound) noexcept : count_(count) {
    held_ = count_.fetch_add(1, std::memory_order_relaxed) < bound;
    if (!held_) count_.fetch_sub(1, std::memory_order_relaxed);
  }
  ~InFlight() {
    if (held_) count_.fetch_sub(1, std::memory_order_relaxed);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  explicit operator bool() const noexcept { return held_; }

 private:
  std::atomic<std::size_t>& count_;
  bool held_ = false;
};

}  // namespace

std::string LookupError::display() const {
  switch (kind) {
    case Kind::NoRecords: return fmt::format("no records found ({})", dns::rcode_name(rcode));
    case Kind::Timeout: return text.empty() ? std::string("request timed out") : text;
    case Kind::Protocol:
    case Kind::Other: break;
  }
  return text;
}

// The channels of one worker: every server's, and for each UDP server the
// TCP channel that a truncated answer is asked again over. A worker asks
// through its own set, so its exchanges, sockets and connections never
// leave its thread.
struct ChannelSet {
  const asio::execution_context* context = nullptr;
  std::vector<std::shared_ptr<Channel>> channels;     // nullptr: protocol not available
  std::vector<std::shared_ptr<Channel>> tc_fallback;  // UDP servers: TCP at the same address

  void close() {
    for (auto& c : channels)
      if (c) c->close();
    for (auto& c : tc_fallback)
      if (c) c->close();
  }
};

// The io_context executor under `ex` (itself, or the inner executor of a
// strand), when it has one.
std::optional<asio::any_io_executor> io_context_executor(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = ex.target<Plain>()) return asio::any_io_executor(*plain);
  if (const auto* strand = ex.target<asio::strand<Plain>>())
    return asio::any_io_executor(strand->get_inner_executor());
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return io_context_executor(strand->get_inner_executor());
  return std::nullopt;
}

// Workers that get channel sets of their own; lookups from any further
// execution context share the resolver's first set.
constexpr std::size_t kMaxChannelSets = 64;

struct Resolver::Impl : std::enable_shared_from_this<Impl> {
  asio::any_io_executor ex;
  std::vector<NameServer> servers;
  ResolverOptions options;
  ChannelMaker maker;
  ChannelSet first;  // on `ex`
  // Sets made for the other contexts lookups ran on; published once made,
  // then only read, so finding one's own takes no lock.
  std::array<std::atomic<ChannelSet*>, kMaxChannelSets> sets{};
  std::mutex sets_mutex;  // making a set
  std::vector<std::unique_ptr<ChannelSet>> owned_sets;
  std::unique_ptr<ServerStats[]> stats;
  std::vector<std::size_t> datagram, stream;
  MessageIdSource ids;
  Cache cache;
  MissMerger misses;
  const std::size_t lookups_bound;
  std::atomic<std::size_t> lookups_in_flight{0};
  core::LogRateLimit overload_warning;
  QueryShape shape;
  std::unique_ptr<dnssec::Validator> validator;  // when validating
  std::string validator_missing;                 // why there is none although asked for

  Impl(asio::any_io_executor e, std::vector<NameServer> s, ResolverOptions o, ChannelMaker m)
      : ex(std::move(e)),
        servers(std::move(s)),
        options(std::move(o)),
        maker(m ? std::move(m) : ChannelMaker(make_channel)),
        stats(new ServerStats[servers.size()]),
        cache(options.cache_size, options.now),
        lookups_bound(lookup_bound(options)) {
    if (options.attempts == 0) options.attempts = 1;
    if (options.concurrency == 0) options.concurrency = 1;
    shape = QueryShape{options.recursion_desired, options.edns || options.validate_dnssec,
                       options.edns_payload, options.validate_dnssec, options.validate_dnssec};
    if (options.validate_dnssec) make_validator();
    for (std::size_t i = 0; i < servers.size(); ++i)
      (is_datagram(servers[i].protocol) ? datagram : stream).push_back(i);
    fill(first, ex);
  }

  // Makes every channel of `set` on `on`.
  void fill(ChannelSet& set, const asio::any_io_executor& on) {
    set.context = &asio::query(on, asio::execution::context);
    set.channels.resize(servers.size());
    set.tc_fallback.resize(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) set.channels[i] = maker(on, servers[i]);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (servers[i].protocol != Protocol::Udp) continue;
      for (std::size_t j = 0; j < servers.size(); ++j) {
        if (servers[j].protocol == Protocol::Tcp && servers[j].address == servers[i].address &&
            servers[j].port == servers[i].port) {
          set.tc_fallback[i] = set.channels[j];
          break;
        }
      }
      if (!set.tc_fallback[i]) {
        NameServer tcp = servers[i];
        tcp.protocol = Protocol::Tcp;
        set.tc_fallback[i] = maker(on, tcp);
      }
    }
  }

  // The channels of the worker that runs `here`: made on its first lookup
  // there when `here` belongs to an io_context (each of the runtime's
  // workers runs one), else the first set.
  const ChannelSet& channels_for(const asio::any_io_executor& here) {
    const asio::execution_context* context = &asio::query(here, asio::execution::context);
    if (context == first.context) return first;
    for (auto& slot : sets) {
      ChannelSet* set = slot.load(std::memory_order_acquire);
      if (set == nullptr) break;
      if (set->context == context) return *set;
    }
    auto plain = io_context_executor(here);
    if (!plain) return first;
    std::lock_guard lock(sets_mutex);
    for (auto& slot : sets) {
      ChannelSet* set = slot.load(std::memory_order_relaxed);
      if (set == nullptr) {
        auto made = std::make_unique<ChannelSet>();
        fill(*made, *plain);
        slot.store(made.get(), std::memory_order_release);
        owned_sets.push_back(std::move(made));
        return *owned_sets.back();
      }
      if (set->context == context) return *set;
    }
    return first;  // more workers than sets
  }

  void close() {
    first.close();
    std::lock_guard lock(sets_mutex);
    for (auto& set : owned_sets) set->close();
  }

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  // A miss with every place among the lookups in flight taken.
  LookupResult overloaded() {
    if (log::enabled(log::Level::Warn, kLogTarget))
      if (const auto suppressed = overload_warning.admit())
        log::emit(log::Level::Warn, kLogTarget, "too many lookups waiting on upstream servers; SERVFAIL",
                  {log::display("limit", std::to_string(lookups_bound)),
                   log::display("suppressed", std::to_string(*suppressed))});
    return std::unexpected(LookupError{LookupError::Kind::Other, 0, false,
                                       "too many lookups waiting on upstream servers",
                                       FailureCause::Overloaded});
  }

  void make_validator() {
    auto anchor = options.trust_anchor;
    if (!anchor) {
      auto loaded = load_trust_anchor(trust_anchor_path());
      if (!loaded) {
        validator_missing = "dnssec validation impossible: " + loaded.error();
        return;
      }
      anchor = std::make_shared<const TrustAnchor>(std::move(*loaded));
    }
    // The validator lives inside this Impl, so it can reach it by pointer.
    validator = std::make_unique<dnssec::Validator>(
        *anchor,
        [this](dns::Name name, dns::RType type, Clock::time_point deadline) {
          return fetch_raw(shared_from_this(), std::move(name), type, deadline);
        },
        options.now);
  }

  // A DNSKEY or DS answer for the validator: straight from the servers,
  // whole, neither validated nor cached, by the deadline of the lookup it
  // is fetched for.
  static asio::awaitable<dnssec::FetchResult> fetch_raw(std::shared_ptr<Impl> self, dns::Name name,
                                                        dns::RType type, Clock::time_point deadline) {
    Wire query = build_query(name, type, dns::rclass::IN, self->shape);
    Outcome last;
    for (unsigned attempt = 0; attempt < self->options.attempts; ++attempt) {
      last = co_await round(self, query, deadline);
      if (last.kind != Outcome::Kind::Error || last.message) break;
      if (Clock::now() >= deadline) break;
    }
    if (last.message) co_return last.message;
    co_return std::unexpected(last.result ? std::string("no answer") : last.result.error().display());
  }

  // Judges a validated-to-be answer within what is left of the lookup's
  // deadline; on success the client's view of it keeps no DNSSEC records
  // it did not ask for. Validation that runs out of time is a timeout.
  static asio::awaitable<void> validate(const std::shared_ptr<Impl>& self, const dns::Name& name,
                                        dns::RType type, Outcome& o, Clock::time_point deadline) {
    if (!self->validator) {
      o = error_outcome(
          {LookupError::Kind::Protocol, 0, false, self->validator_missing, FailureCause::Dnssec});
      co_return;
    }
    dnssec::Budget budget;
    budget.deadline = deadline;
    auto verdict = co_await self->validator->validate(name, type, *o.message, budget);
    if (!verdict.acceptable()) {
      if (budget.exhausted == dnssec::Budget::Limit::Deadline)
        o = error_outcome({LookupError::Kind::Timeout, 0, false,
                           "request timed out during dnssec validation: " + verdict.reason,
                           FailureCause::Timeout});
      else
        o = error_outcome({LookupError::Kind::Protocol, 0, false,
                           "dnssec validation failed: " + verdict.reason, FailureCause::Dnssec});
      co_return;
    }
    if (o.kind == Outcome::Kind::Answer) {
      std::vector<dns::Record> records;
      records.reserve(verdict.answers.size());
      for (auto& r : verdict.answers)
        if (!is_dnssec_type(r.type()) || r.type() == type) records.push_back(std::move(r));
      o.result = std::move(records);
    }
    o.message.reset();
  }

  // Asks one server and judges its answer.
  // `self` is owned by the awaiting caller (the lookup or a race entry),
  // which outlives this call; no reference count is touched per request.
  static asio::awaitable<Outcome> ask(const std::shared_ptr<Impl>& self, const ChannelSet& set, std::size_t i,
                                      Wire query, Clock::time_point deadline) {
    const NameServer& server = self->servers[i];
    Channel* channel = set.channels[i].get();
    if (!channel)
      co_return error_outcome({LookupError::Kind::Other, 0, false,
                               fmt::format("protocol not available: {}", protocol_text(server.protocol))});

    set_message_id(query, self->ids.next());
    auto started = Clock::now();
    auto reply = co_await channel->exchange(query, deadline);
    std::optional<dns::Message> message;
    // TC is read from the raw header: a truncated answer need not decode.
    // The bit is looked at first, so an untruncated answer is matched once.
    bool retry_over_tcp = reply && server.protocol == Protocol::Udp && set.tc_fallback[i] &&
                          reply->size() >= dns::kHeaderSize && ((*reply)[2] & 0x02) != 0 &&
                          answer_matches(query, *reply);
    if (reply && !retry_over_tcp) message = decode_checked(query, *reply);

    if (retry_over_tcp) {
      // Truncated: the whole answer only comes over TCP, from the same server.
      set_message_id(query, self->ids.next());
      reply = co_await set.tc_fallback[i]->exchange(query, deadline);
      message.reset();
      if (reply) message = decode_checked(query, *reply);
    }

    auto& stats = self->stats[i];
    if (!reply) {
      stats.record_failure(self->now());
      co_return error_outcome(from_channel(reply.error()));
    }
    if (!message) {
      stats.record_failure(self->now());
      co_return error_outcome({LookupError::Kind::Protocol, 0, false, malformed_text(query, *reply),
                               FailureCause::MalformedAnswer});
    }
    auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    auto rcode = message->header.rcode;
    Outcome o = self->judge(std::move(*message), server.trust_negative);
    if (rcode == 0 || rcode == 3)
      stats.record_success(rtt, self->now());
    else
      stats.record_failure(self->now());
    co_return o;
  }

  // The decoded answer when it is one to this query.
  static std::optional<dns::Message> decode_checked(const Wire& query, const Wire& reply) {
    if (!answer_matches(query, reply)) return std::nullopt;
    auto m = dns::decode_message(reply);
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  static std::string malformed_text(const Wire& query, const Wire& reply) {
    if (!answer_matches(query, reply)) return "malformed response: answer does not match the query";
    auto m = dns::decode_message(reply);
    if (!m) return "malformed response: " + m.error().error.message;
    return "malformed response";
  }

  Outcome judge(dns::Message m, bool trust_negative) const {
    Outcome o;
    if (m.header.rcode == 0 && !m.answers.empty()) {
      o.kind = Outcome::Kind::Answer;
      if (options.validate_dnssec) {
        // Judged whole after the race; the records are taken from it then.
        o.result = std::vector<dns::Record>{};
        o.message = std::make_shared<const dns::Message>(std::move(m));
      } else {
        o.result = std::move(m.answers);
      }
      return o;
    }
    bool has_soa = std::any_of(m.authority.begin(), m.authority.end(),
                               [](const dns::Record& r) { return r.type() == dns::RType::SOA; });
    LookupError e{LookupError::Kind::NoRecords, m.header.rcode, has_soa, {}};
    bool negative = m.header.rcode == 0 || m.header.rcode == 3;
    o.result = std::unexpected(e);
    if (negative) o.negative_ttl = negative_ttl(m.authority);
    if (negative && options.validate_dnssec) o.message = std::make_shared<const dns::Message>(std::move(m));
    o.kind = (negative && has_soa && trust_negative) ? Outcome::Kind::Final : Outcome::Kind::Error;
    return o;
  }

  // The servers of `order` in batches of `concurrency`, each batch raced.
  static asio::awaitable<Outcome> try_servers(const std::shared_ptr<Impl>& self, const ChannelSet& set,
                                              std::vector<std::size_t> order, Wire query,
                                              Clock::time_point deadline) {
    auto here = co_await asio::this_coro::executor;
    std::optional<LookupError> best;
    std::optional<std::uint32_t> best_negative_ttl;
    std::shared_ptr<const dns::Message> best_message;
    for (std::size_t at = 0; at < order.size(); at += self->options.concurrency) {
      if (at > 0 && Clock::now() >= deadline) break;  // the lookup's time is spent
      std::size_t n = std::min<std::size_t>(self->options.concurrency, order.size() - at);
      if (n == 1) {
        // Nothing to race: ask in place.
        Outcome o = co_await ask(self, set, order[at], query, deadline);
        if (o.kind != Outcome::Kind::Error) co_return o;
        if (!best || weight(o.result.error()) > weight(*best)) {
          best = o.result.error();
          best_negative_ttl = o.negative_ttl;
          best_message = o.message;
        }
        continue;
      }
      auto channel = std::make_shared<OutcomeChannel>(here, n);
      for (std::size_t k = 0; k < n; ++k) {
        // Each request runs on its own, on this worker; a loser runs out in
        // the background and still teaches the ranking its round-trip time.
        // The channels keep their own strands where they need them.
        asio::co_spawn(here, race_entry(self, set, order[at + k], query, deadline, channel), asio::detached);
      }
      for (std::size_t k = 0; k < n; ++k) {
        auto [ec, o] = co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (o.kind != Outcome::Kind::Error) co_return std::move(o);
        auto& e = o.result.error();
        if (!best || weight(e) > weight(*best)) {
          best = e;
          best_negative_ttl = o.negative_ttl;
          best_message = o.message;
        }
      }
    }
    Outcome out = error_outcome(
        best ? *best : LookupError{LookupError::Kind::Other, 0, false, "No connections available"});
    out.negative_ttl = best_negative_ttl;
    out.message = std::move(best_message);
    co_return out;
  }

  // `set` lives as long as `self`.
  static asio::awaitable<void> race_entry(std::shared_ptr<Impl> self, const ChannelSet& set, std::size_t i,
                                          Wire query, Clock::time_point deadline,
                                          std::shared_ptr<OutcomeChannel> channel) {
    Outcome o;
    try {
      o = co_await ask(self, set, i, std::move(query), deadline);
    } catch (const std::exception& e) {
      o = error_outcome({LookupError::Kind::Other, 0, false, e.what()});
    }
    channel->try_send(asio::error_code{}, std::move(o));
  }

  // One round: datagram servers, then stream servers after an error while
  // the lookup has time left.
  static asio::awaitable<Outcome> round(const std::shared_ptr<Impl>& self, const Wire& query,
                                        Clock::time_point deadline) {
    const ChannelSet& set = self->channels_for(co_await asio::this_coro::executor);
    auto now = self->now();
    std::span<const ServerStats> stats(self->stats.get(), self->servers.size());
    if (self->datagram.empty())
      co_return co_await try_servers(self, set, rank_servers(self->stream, stats, now), query, deadline);
    // One datagram server (a plain upstream): nothing to rank or race.
    Outcome first;
    if (self->datagram.size() == 1)
      first = co_await ask(self, set, self->datagram.front(), query, deadline);
    else
      first = co_await try_servers(self, set, rank_servers(self->datagram, stats, now), query, deadline);
    if (first.kind != Outcome::Kind::Error || self->stream.empty() ||
        !self->options.try_stream_after_datagram_error || Clock::now() >= deadline)
      co_return first;
    Outcome second =
        co_await try_servers(self, set, rank_servers(self->stream, stats, self->now()), query, deadline);
    if (second.kind != Outcome::Kind::Error) co_return second;
    co_return weight(second.result.error()) > weight(first.result.error()) ? std::move(second)
                                                                           : std::move(first);
  }

  // A cache miss. Callers missing the same question meanwhile wait for
  // this one's answer instead of asking the servers again. Kept out of
  // `Resolver::lookup`, so a hit's frame holds none of this.
  static asio::awaitable<LookupResult> miss(const std::shared_ptr<Impl>& self, const dns::Name& name,
                                            dns::RType type) {
    MissMerger::Ticket ticket(self->misses, name, type, dns::rclass::IN);
    if (!ticket.leads()) {
      if (auto theirs = co_await ticket.wait()) co_return std::move(*theirs);
      co_return std::unexpected(LookupError{LookupError::Kind::Other, 0, false, "lookup abandoned"});
    }
    // Only a leader waits on the servers and takes a place among those that do.
    InFlight place(self->lookups_in_flight, self->lookups_bound);
    if (!place) {
      LookupResult refused = self->overloaded();
      ticket.finish(refused);
      co_return refused;
    }
    // The servers are asked from this frame: one fewer per miss.
    constexpr std::uint16_t qclass = dns::rclass::IN;
    if (self->servers.empty()) {
      LookupResult none =
          std::unexpected(LookupError{LookupError::Kind::Other, 0, false, "No connections available"});
      ticket.finish(none);
      co_return none;
    }

    Wire query = build_query(name, type, qclass, self->shape);
    const auto deadline = Clock::now() + self->options.timeout;
    Outcome last;
    for (unsigned attempt = 0; attempt < self->options.attempts; ++attempt) {
      last = co_await round(self, query, deadline);
      if (last.kind != Outcome::Kind::Error) break;
      // An answer without records is an answer; asking again will not help.
      if (last.result.error().kind == LookupError::Kind::NoRecords) break;
      if (Clock::now() >= deadline) break;  // no time left for another round
    }
    if (self->options.validate_dnssec && last.message) co_await validate(self, name, type, last, deadline);
    if (last.kind == Outcome::Kind::Answer) {
      // The caller sees the TTLs the cache keeps and counts down from.
      make_ttls_usable(*last.result);
      self->cache.put_records(name, type, qclass, *last.result);
    } else if (!last.result && last.result.error().kind == LookupError::Kind::NoRecords &&
               last.negative_ttl) {
      self->cache.put_negative(name, type, qclass, last.result.error().rcode, *last.negative_ttl);
    }
    ticket.finish(last.result);
    co_return std::move(last.result);
  }
};

Resolver::Resolver(asio::any_io_executor ex, std::vector<NameServer> servers, ResolverOptions options,
                   ChannelMaker maker)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(servers), std::move(options), std::move(maker))) {
}

// Connections are not closed here (that would post to a runtime that may be
// shutting down); they end at their idle timeout or with the runtime.
Resolver::~Resolver() = default;

asio::awaitable<LookupResult> Resolver::lookup(dns::Name name, dns::RType type) {
  // A hit takes no exclusive lock and allocates only the records it hands
  // back (small data copied, longer data shared read-only).
  if (auto hit = impl_->cache.get(name, type, dns::rclass::IN)) co_return std::move(*hit);
  co_return co_await Impl::miss(impl_, name, type);
}

const std::vector<NameServer>& Resolver::servers() const noexcept { return impl_->servers; }
const ResolverOptions& Resolver::options() const noexcept { return impl_->options; }

void Resolver::close() { impl_->close(); }

}  // namespace tarndns::resolver
