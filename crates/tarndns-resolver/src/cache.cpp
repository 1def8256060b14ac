/*
 * Caches DNS answers in shards picked by the top byte of the question hash; each shard keeps a
 * fixed-capacity deque of entries plus a hash-to-slot index. Lookups take the shard's shared lock
 * and copy records with aged TTLs, while stores take it exclusively and reuse, append or
 * clock-evict a slot. Keys are matched by hash in the index, then confirmed against the stored
 * name, type and class.
 */
#include "cache.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "question_hash.hpp"
#include "spread_lock.hpp"
#include "ttl.hpp"

namespace tarndns::resolver {
namespace {

// The stored name is already lower-cased, so only the wire side is folded.
bool same_name(std::span<const std::uint8_t> stored_lower, std::span<const std::uint8_t> wire) noexcept {
  if (stored_lower.size() != wire.size()) return false;
  for (std::size_t i = 0; i < wire.size(); ++i)
    if (stored_lower[i] != ascii_lower(wire[i])) return false;
  return true;
}

// Entry slots by key hash: open addressing with linear probing, erased by
// shifting back (no tombstones), grown by doubling at half load. Unlike a
// node-based map it allocates nothing per entry.
class SlotIndex {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  std::size_t find(std::uint64_t hash) const noexcept {
    if (buckets_.empty()) return kNone;
    // Ends because the index is kept at most half full, so an empty bucket always exists.
    for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
      const Bucket& b = buckets_[i];
      if (b.slot == kEmpty) return kNone;
      // Only the hash is compared; callers confirm the real key on the entry.
      if (b.hash == hash) return b.slot;
    }
  }

  // `hash` must not be present.
  void insert(std::uint64_t hash, std::size_t slot) {
    // Grows before the load passes one half: with 16 buckets, the 9th insert gives 18 > 16 and
    // doubles to 32.
    if ((count_ + 1) * 2 > buckets_.size()) grow();
    place(hash, static_cast<std::uint32_t>(slot));
    ++count_;
  }

  void erase(std::uint64_t hash) noexcept {
    if (buckets_.empty()) return;
    std::size_t i = home(hash);
    for (;; i = (i + 1) & mask()) {
      if (buckets_[i].slot == kEmpty) return;
      if (buckets_[i].hash == hash) break;
    }
    // Pull later members of the cluster back over the hole when the hole
    // lies between their home and where they sit.
    for (std::size_t j = (i + 1) & mask(); buckets_[j].slot != kEmpty; j = (j + 1) & mask()) {
      const std::size_t k = home(buckets_[j].hash);
      // An entry at j may fill hole i only if its home k is not in (i, j], cyclically. With i=3,
      // j=5: home 2 moves it, home 4 does not.
      const bool movable = i <= j ? (k <= i || k > j) : (k <= i && k > j);
      if (movable) {
        buckets_[i] = buckets_[j];
        i = j;
      }
    }
    // The last hole left is cleared, keeping clusters gapless.
    buckets_[i].slot = kEmpty;
    --count_;
  }

 private:
  // Slots are stored as 32-bit values, so this marks an empty bucket.
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Bucket {
    std::uint64_t hash = 0;
    std::uint32_t slot = kEmpty;
  };

  std::size_t mask() const noexcept { return buckets_.size() - 1; }
  std::size_t home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>(hash) & mask(); }

  void place(std::uint64_t hash, std::uint32_t slot) noexcept {
    std::size_t i = home(hash);
    while (buckets_[i].slot != kEmpty) i = (i + 1) & mask();
    buckets_[i] = Bucket{hash, slot};
  }

  void grow() {
    // Sizes start at 16 and double, so they stay powers of two and `mask()` is valid.
    std::vector<Bucket> old(std::max<std::size_t>(16, buckets_.size() * 2));
    old.swap(buckets_);
    for (const Bucket& b : old)
      if (b.slot != kEmpty) place(b.hash, b.slot);
  }

  std::vector<Bucket> buckets_;
  std::size_t count_ = 0;
};

}  // namespace

struct Cache::Entry {
  std::uint64_t hash = 0;
  std::vector<std::uint8_t> name;  // lower-cased wire form
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
  bool used = false;
  bool negative = false;
  std::uint16_t rcode = 0;
  Clock::time_point stored;
  Clock::time_point expires;
  std::vector<dns::Record> records;
  mutable std::atomic<bool> referenced{false};
};

struct Cache::Shard {
  mutable SpreadLock lock;
  std::size_t capacity = 0;
  // Entries are only appended, so references from the index and sweep stay valid.
  std::deque<Entry> entries;  // grows up to capacity; never relocates
  SlotIndex index;
  // The clock hand: next slot the eviction sweep examines.
  std::size_t hand = 0;
};

Cache::Cache(std::size_t capacity, NowFn now)
    : capacity_(capacity),
      now_(std::move(now)),
      shard_count_(capacity >= 64 ? 16 : 1),
      shards_(new Shard[shard_count_]) {
  if (!now_) now_ = [] { return Clock::now(); };
  // Ceiling division: capacity 100 over 16 shards gives 7 per shard, so no shard gets zero while
  // the cache is enabled.
  for (std::size_t i = 0; i < shard_count_; ++i)
    shards_[i].capacity = (capacity_ + shard_count_ - 1) / shard_count_;
}

Cache::~Cache() = default;

Cache::Shard& Cache::shard_for(std::uint64_t hash) const noexcept {
  // Uses the top byte, while the index uses low bits, so shard choice and bucket position draw on
  // different bits.
  return shards_[(hash >> 56) % shard_count_];
}

std::optional<LookupResult> Cache::get(const dns::Name& name, dns::RType type, std::uint16_t qclass) const {
  if (!enabled()) return std::nullopt;
  auto hash = question_hash(name, type, qclass);
  auto& shard = shard_for(hash);
  auto now = now_();
  SharedHold hold(shard.lock);
  const std::size_t at = shard.index.find(hash);
  if (at == SlotIndex::kNone) return std::nullopt;
  const Entry& e = shard.entries[at];
  // A hash hit on another question is a miss.
  if (!e.used || e.type != type.value || e.qclass != qclass || !same_name(e.name, name.wire()))
    return std::nullopt;
  if (now >= e.expires) return std::nullopt;
  // Reading before writing avoids a store on every hit of an already-referenced entry.
  if (!e.referenced.load(std::memory_order_relaxed)) e.referenced.store(true, std::memory_order_relaxed);
  if (e.negative)
    return LookupResult(std::unexpect, LookupError{LookupError::Kind::NoRecords, e.rcode, true, {}});

  auto age =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - e.stored).count());
  std::vector<dns::Record> records;
  records.reserve(e.records.size());
  for (auto& r : e.records) {
    // The data is the cached record's (copied when small, else shared
    // read-only); only the TTL is the caller's own.
    dns::Record& copy = records.emplace_back(r);
    // Counts down by whole seconds stored; TTL 300 at age 120 gives 180, never below 0.
    copy.set_ttl(r.ttl() > age ? r.ttl() - age : 0);
  }
  return LookupResult(std::move(records));
}

void Cache::put_records(const dns::Name& name, dns::RType type, std::uint16_t qclass,
                        const std::vector<dns::Record>& records) {
  if (!enabled() || records.empty()) return;
  std::vector<dns::Record> kept = records;
  make_ttls_usable(kept);
  std::uint32_t ttl = kTtlCeiling;
  // The entry lives for the smallest TTL among the records, capped at the ceiling.
  for (auto& r : kept) ttl = std::min(ttl, r.ttl());
  put(name, type, qclass, ttl, false, 0, std::move(kept));
}

void Cache::put_negative(const dns::Name& name, dns::RType type, std::uint16_t qclass, std::uint16_t rcode,
                         std::uint32_t ttl) {
  if (!enabled()) return;
  put(name, type, qclass, usable_ttl(ttl), true, rcode, {});
}

void Cache::put(const dns::Name& name, dns::RType type, std::uint16_t qclass, std::uint32_t ttl,
                bool negative, std::uint16_t rcode, std::vector<dns::Record> records) {
  if (ttl == 0) return;
  auto hash = question_hash(name, type, qclass);
  auto& shard = shard_for(hash);
  auto now = now_();
  // Declared before the lock, so old records are destroyed after it is released.
  std::vector<dns::Record> evicted;  // freed after the lock is let go
  std::unique_lock lock(shard.lock);

  std::size_t slot;
  if (auto at = shard.index.find(hash); at != SlotIndex::kNone) {
    // A colliding question is overwritten.
    slot = at;  // same key, or a colliding one that it replaces
  } else if (shard.entries.size() < shard.capacity) {
    slot = shard.entries.size();
    shard.entries.emplace_back();
    shard.index.insert(hash, slot);
  } else {
    // Clock sweep: an expired entry goes at once, a referenced one gets a
    // second chance.
    for (;;) {
      // Wraps the hand; within two rounds every reference bit is cleared, so the loop ends.
      if (shard.hand >= shard.entries.size()) shard.hand = 0;
      Entry& e = shard.entries[shard.hand];
      if (!e.used || now >= e.expires || !e.referenced.load(std::memory_order_relaxed)) break;
      e.referenced.store(false, std::memory_order_relaxed);
      ++shard.hand;
    }
    slot = shard.hand++;
    // The victim's old hash leaves the index before the new one enters.
    shard.index.erase(shard.entries[slot].hash);
    shard.index.insert(hash, slot);
  }

  Entry& e = shard.entries[slot];
  e.hash = hash;
  auto wire = name.wire();
  e.name.resize(wire.size());
  std::transform(wire.begin(), wire.end(), e.name.begin(), ascii_lower);
  e.type = type.value;
  e.qclass = qclass;
  e.used = true;
  e.negative = negative;
  e.rcode = rcode;
  e.stored = now;
  e.expires = now + std::chrono::seconds(ttl);
  // The replaced records move out to be freed outside the lock.
  evicted.swap(e.records);
  e.records = std::move(records);
  // A new entry starts unreferenced, so it needs a hit to survive the next sweep.
  e.referenced.store(false, std::memory_order_relaxed);
}

std::optional<std::uint32_t> negative_ttl(const std::vector<dns::Record>& authority) {
  for (auto& r : authority) {
    if (r.type() != dns::RType::SOA) continue;
    auto data = r.rdata();
    // Smallest SOA data: two one-byte root names plus five 32-bit fields, 22 bytes.
    if (data.size() < 22) return std::nullopt;  // two names and five numbers at least
    // MINIMUM is the last four bytes, big-endian.
    auto m = data.subspan(data.size() - 4);
    std::uint32_t minimum =
        (std::uint32_t{m[0]} << 24) | (std::uint32_t{m[1]} << 16) | (std::uint32_t{m[2]} << 8) | m[3];
    return std::min(usable_ttl(r.ttl()), usable_ttl(minimum));
  }
  return std::nullopt;
}

}  // namespace tarndns::resolver
