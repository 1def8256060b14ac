#pragma once
// A stub resolver for one group of name servers: it ranks the servers by
// its own statistics, asks the best ones in parallel, retries, falls back
// from datagram to stream servers, follows TC to TCP and caches answers.
// It knows nothing of configuration, policy or counters.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/resolver/channel.hpp"
#include "tarndns/resolver/trust_anchor.hpp"

namespace tarndns::resolver {

struct ResolverOptions {
  // The longest one lookup takes: its attempts, its servers, a TC repeat
  // over TCP and every DNSKEY and DS fetch of its validation all share this
  // one deadline.
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);
  // Cached answers (positive and negative); 0 turns the cache off.
  std::size_t cache_size = 1024;
  // Validate DNSSEC: queries carry DO and CD, every answer is checked
  // against a chain of trust from `trust_anchor` (read from
  // trust_anchor_path() when empty) and bogus answers fail as protocol
  // errors naming "dnssec".
  bool validate_dnssec = false;
  std::shared_ptr<const TrustAnchor> trust_anchor;
  // Rounds over the servers before a failure is reported (while time is left).
  unsigned attempts = 2;
  // Servers asked in parallel; the first usable answer wins.
  unsigned concurrency = 2;
  bool edns = true;
  std::uint16_t edns_payload = 1232;
  bool recursion_desired = true;
  // After an error from the datagram servers (UDP, QUIC), ask the stream
  // servers (TCP, TLS, HTTPS).
  bool try_stream_after_datagram_error = true;
  // Monotonic clock for cache ages and ranking; empty means steady_clock.
  std::function<Clock::time_point()> now;
  // Lookups waiting on the servers at once (merged identical misses count
  // once); past it a miss fails at once with `Other`, cause `Overloaded`.
  // 0 derives it from the descriptor limit when the resolver is built.
  std::size_t max_lookups_in_flight = 0;
};

struct LookupError {
  enum class Kind : std::uint8_t {
    NoRecords,  // an answer without records: `rcode`, `has_soa`
    Protocol,   // a malformed or unacceptable answer, a TLS or DNSSEC failure: `text`
    Timeout,    // no answer before the per-request deadline
    Other,      // no server available, I/O failure: `text`
  };
  Kind kind = Kind::Other;
  std::uint16_t rcode = 0;
  bool has_soa = false;
  std::string text;
  // Where the failure came from (a channel's cause, or Dnssec).
  FailureCause cause = FailureCause::Unknown;

  // Human text ("no records found (NXDomain)", "request timed out", or `text`).
  std::string display() const;
};

using LookupResult = std::expected<std::vector<dns::Record>, LookupError>;

// Builds the channel of one name server; nullptr means the protocol is
// not available in this build.
using ChannelMaker = std::function<std::shared_ptr<Channel>(asio::any_io_executor, const NameServer&)>;

// The maker of each protocol's built-in channel.
std::shared_ptr<Channel> make_channel(asio::any_io_executor ex, const NameServer& server);

class Resolver {
 public:
  // `maker` replaces the built-in channels (tests); empty uses them.
  Resolver(asio::any_io_executor ex, std::vector<NameServer> servers, ResolverOptions options,
           ChannelMaker maker = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Records of the answer section (a CNAME chain with its final records, in
  // the server's order), or why there are none. Safe to call concurrently;
  // the resolver must outlive the operation; an abandoned lookup lets its
  // requests run out in the background.
  asio::awaitable<LookupResult> lookup(dns::Name name, dns::RType type);

  const std::vector<NameServer>& servers() const noexcept;
  const ResolverOptions& options() const noexcept;

  // Closes every connection; later lookups still work and reconnect.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarndns::resolver
