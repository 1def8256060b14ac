#pragma once
// The response cache: answers keyed by (lower-cased name, type, class),
// positive ones for their smallest TTL and negative ones for their SOA's
// negative TTL (RFC 2308), every TTL first made usable (`ttl.hpp`: the top
// bit set reads as zero, at most a day). TTLs in returned records count down
// with age from those values.
//
// Sharded so that concurrent lookups rarely meet: a hit takes one shard's
// shared lock (spread over per-thread slots, so readers of one hot entry do
// not contend) and allocates nothing beyond the records it returns. Each
// returned record has its own owner name and counted-down TTL and shares the
// cached record's read-only data (one reference count per record, taken on
// every hit). When a shard is full, a clock sweep evicts an expired or not
// recently used entry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/resolver/resolver.hpp"

namespace tarndns::resolver {

class Cache {
 public:
  using NowFn = std::function<Clock::time_point()>;

  Cache(std::size_t capacity, NowFn now);
  ~Cache();

  bool enabled() const noexcept { return capacity_ > 0; }
  std::size_t capacity() const noexcept { return capacity_; }

  // A fresh positive answer (records with counted-down TTLs) or a negative
  // one (`LookupError` NoRecords with its rcode); nullopt on a miss.
  std::optional<LookupResult> get(const dns::Name& name, dns::RType type, std::uint16_t qclass) const;

  // Kept for the smallest usable TTL of `records`; nothing is kept for 0.
  void put_records(const dns::Name& name, dns::RType type, std::uint16_t qclass,
                   const std::vector<dns::Record>& records);
  // Kept for `ttl` seconds (the SOA's negative TTL), made usable.
  void put_negative(const dns::Name& name, dns::RType type, std::uint16_t qclass, std::uint16_t rcode,
                    std::uint32_t ttl);

 private:
  struct Entry;
  struct Shard;

  void put(const dns::Name& name, dns::RType type, std::uint16_t qclass, std::uint32_t ttl, bool negative,
           std::uint16_t rcode, std::vector<dns::Record> records);
  Shard& shard_for(std::uint64_t hash) const noexcept;

  std::size_t capacity_;
  NowFn now_;
  std::size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
};

// The negative TTL of an answer: min(SOA TTL, SOA MINIMUM) of the first SOA
// in `authority`, each made usable first, or nullopt without one.
std::optional<std::uint32_t> negative_ttl(const std::vector<dns::Record>& authority);

}  // namespace tarndns::resolver
