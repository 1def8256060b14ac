/*
 * Caches DNSKEY sets and DS states per name in two least-recently-used tables under one mutex.
 * Each Table pairs a list, newest entry first, with an index from name_key to list positions, so
 * reads, refreshes and evictions move nodes by splicing them. Expired entries are dropped when
 * they are read. A full table evicts from the back, but first moves up to kSpared live root or
 * single-label entries to the front.
 */
#include "dnssec/key_cache.hpp"

#include <algorithm>

#include "dnssec/names.hpp"

namespace tarndns::resolver::dnssec {
namespace {

// Live root and top-level entries at the far end that a full table moves
// back to the front before it drops the next one: they are what every
// chain of trust starts from.
constexpr int kSpared = 64;

}  // namespace

template <typename T>
std::shared_ptr<const T> KeyCache::Table<T>::get(const dns::Name& name, Clock::time_point now) {
  auto it = index_.find(name_key(name));
  if (it == index_.end()) return nullptr;
  auto entry = it->second;
  // An expired entry is removed when it is found and is reported as absent.
  if (entry->expires <= now) {
    index_.erase(it);
    order_.erase(entry);
    return nullptr;
  }
  // Splicing moves the node without invalidating the iterator held by the index.
  order_.splice(order_.begin(), order_, entry);
  return entry->value;
}

template <typename T>
void KeyCache::Table<T>::make_room(Clock::time_point now) {
  // The spared count bounds the loop, so a table full of live top entries still evicts once the
  // count runs out.
  int spared = 0;
  while (index_.size() >= capacity_) {
    auto last = std::prev(order_.end());
    if (last->top && last->expires > now && spared < kSpared) {
      order_.splice(order_.begin(), order_, last);
      ++spared;
      continue;
    }
    index_.erase(last->key);
    order_.erase(last);
  }
}

template <typename T>
void KeyCache::Table<T>::put(const dns::Name& name, std::shared_ptr<const T> value, Clock::time_point now,
                             Clock::time_point expires) {
  // No entry outlives kMaxKeep, whatever the records' TTLs allow.
  expires = std::min(expires, now + kMaxKeep);
  std::string key = name_key(name);
  // An existing name is updated in place and moved to the front, so it never needs make_room.
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->value = std::move(value);
    it->second->expires = expires;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  make_room(now);
  // The `top` flag marks names of at most one label, the entries make_room spares.
  order_.push_front(Entry{std::move(key), std::move(value), expires, name.label_count() <= 1});
  index_.emplace(order_.front().key, order_.begin());
}

std::shared_ptr<const ZoneKeys> KeyCache::keys(const dns::Name& zone, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return keys_.get(zone, now);
}

void KeyCache::put_keys(const dns::Name& zone, ZoneKeys keys, Clock::time_point now,
                        Clock::time_point expires) {
  // The shared value is built before taking the lock, keeping the locked section to the table
  // update.
  auto value = std::make_shared<const ZoneKeys>(std::move(keys));
  std::lock_guard lock(mutex_);
  keys_.put(zone, std::move(value), now, expires);
}

std::shared_ptr<const DsState> KeyCache::ds(const dns::Name& name, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return ds_.get(name, now);
}

void KeyCache::put_ds(const dns::Name& name, DsState state, Clock::time_point now,
                      Clock::time_point expires) {
  auto value = std::make_shared<const DsState>(std::move(state));
  std::lock_guard lock(mutex_);
  ds_.put(name, std::move(value), now, expires);
}

}  // namespace tarndns::resolver::dnssec
