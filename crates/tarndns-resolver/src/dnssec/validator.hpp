#pragma once
// The DNSSEC validator of one resolver: it judges each upstream answer
// against a chain of trust from the anchor, fetching DNSKEY and DS sets
// through the resolver's own servers and keeping what it validated.
// Everything done for one answer is paid from that lookup's budget;
// concurrent validations that need the same zone's keys or DS wait for one
// another instead of fetching them again.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "dnssec/budget.hpp"
#include "dnssec/key_cache.hpp"
#include "dnssec/rdata.hpp"
#include "miss_merge.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/resolver/channel.hpp"
#include "tarndns/resolver/trust_anchor.hpp"

namespace tarndns::resolver::dnssec {

// One raw upstream answer (not validated, not cached) or why there is none.
using FetchResult = std::expected<std::shared_ptr<const dns::Message>, std::string>;
// Asks the servers for (name, type), giving up at the deadline.
using Fetch = std::function<asio::awaitable<FetchResult>(dns::Name, dns::RType, Clock::time_point deadline)>;

// What the validator makes of one answer. Secure and insecure answers may
// be handed out, bogus ones never.
struct Verdict {
  enum class Kind { Secure, Insecure, Bogus };
  Kind kind = Kind::Bogus;
  std::string reason;  // why it is bogus
  // The answer section to hand out (secure or insecure): the CNAME chain
  // in the order of its links after any other RRsets, and each validated
  // RRset's TTLs cut to its signature's original TTL and to the time left
  // until the signature expires.
  std::vector<dns::Record> answers;

  static Verdict secure() { return {Kind::Secure, {}, {}}; }
  static Verdict insecure() { return {Kind::Insecure, {}, {}}; }
  static Verdict bogus(std::string why) { return {Kind::Bogus, std::move(why), {}}; }
  bool acceptable() const noexcept { return kind != Kind::Bogus; }
};

class Validator {
 public:
  Validator(TrustAnchor anchor, Fetch fetch, std::function<Clock::time_point()> now = {},
            std::function<std::int64_t()> unix_now = {});

  // Judges the answer to (`qname`, `qtype`): every RRset of the answer
  // section, the CNAME chain followed by owner names (in whatever order
  // its links came), and for a negative answer its denial. What it does is
  // paid from `budget` (key fetches, signature checks, NSEC3 hashes, time);
  // when a limit runs out the answer is bogus and `budget.exhausted` names
  // the limit (`Deadline` when the lookup's time ran out). The CPU work
  // gives way to other lookups between RRsets.
  asio::awaitable<Verdict> validate(const dns::Name& qname, dns::RType qtype, const dns::Message& answer,
                                    Budget& budget);

  // DNSKEY and DS queries sent so far.
  std::uint64_t key_fetches() const noexcept { return fetches_.load(std::memory_order_relaxed); }

 private:
  struct Walk;
  // `ttl_cap` is lowered to what the set's signature allows, if it has one.
  asio::awaitable<Verdict> judge_rrset(const RRset& set, const std::vector<RRset>& authority, Budget& budget,
                                       std::uint32_t& ttl_cap);
  asio::awaitable<Verdict> judge_negative(const dns::Name& name, dns::RType type, std::uint16_t rcode,
                                          const std::vector<RRset>& authority, Budget& budget);
  // A zone's keys and a name's DS state: from the cache, from a concurrent
  // validation finding them, or found here (`find_*`) and kept.
  asio::awaitable<std::shared_ptr<const ZoneKeys>> zone_keys(const dns::Name& zone, Budget& budget);
  asio::awaitable<std::shared_ptr<const DsState>> ds_state(const dns::Name& name, Budget& budget);
  asio::awaitable<std::shared_ptr<const ZoneKeys>> find_zone_keys(const dns::Name& zone, Budget& budget);
  asio::awaitable<std::shared_ptr<const DsState>> find_ds_state(const dns::Name& name, Budget& budget);
  asio::awaitable<Walk> walk(const dns::Name& name, Budget& budget);
  asio::awaitable<FetchResult> fetch(const dns::Name& name, dns::RType type, Budget& budget);

  ZoneKeys root_keys(const RRset* dnskeys, std::uint32_t& ttl, std::int64_t& expiration) const;
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  std::int64_t unix_now() const;
  Clock::time_point expiry(std::uint32_t ttl, std::int64_t sig_expiration) const;
  Clock::time_point bogus_expiry(std::uint32_t ttl) const;

  TrustAnchor anchor_;
  Fetch fetch_;
  std::function<Clock::time_point()> now_;
  std::function<std::int64_t()> unix_now_;
  KeyCache cache_;
  BasicMissMerger<std::shared_ptr<const ZoneKeys>> keys_in_flight_;
  BasicMissMerger<std::shared_ptr<const DsState>> ds_in_flight_;
  std::atomic<std::uint64_t> fetches_{0};
};

}  // namespace tarndns::resolver::dnssec
