#include "dnssec/key_cache.hpp"

#include <iterator>

#include "dnssec/names.hpp"

namespace tarndns::resolver::dnssec {
namespace {

template <typename Map>
auto lookup(const Map& map, const dns::Name& name, Clock::time_point now)
    -> decltype(map.begin()->second.value) {
  auto it = map.find(name_key(name));
  if (it == map.end() || it->second.expires <= now) return nullptr;
  return it->second.value;
}

}  // namespace

template <typename T>
void KeyCache::insert(std::unordered_map<std::string, Entry<T>>& map, const dns::Name& name, T value,
                      Clock::time_point now, Clock::time_point expires) {
  std::lock_guard lock(mutex_);
  if (map.size() >= capacity_) {
    // Full: drop what has run out, and when nothing has, start afresh.
    std::erase_if(map, [&](const auto& kv) { return kv.second.expires <= now; });
    if (map.size() >= capacity_) map.clear();
  }
  map[name_key(name)] = Entry<T>{std::make_shared<const T>(std::move(value)), expires};
}

std::shared_ptr<const ZoneKeys> KeyCache::keys(const dns::Name& zone, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return lookup(keys_, zone, now);
}

void KeyCache::put_keys(const dns::Name& zone, ZoneKeys keys, Clock::time_point now,
                        Clock::time_point expires) {
  insert(keys_, zone, std::move(keys), now, expires);
}

std::shared_ptr<const DsState> KeyCache::ds(const dns::Name& name, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return lookup(ds_, name, now);
}

void KeyCache::put_ds(const dns::Name& name, DsState state, Clock::time_point now,
                      Clock::time_point expires) {
  insert(ds_, name, std::move(state), now, expires);
}

}  // namespace tarndns::resolver::dnssec
