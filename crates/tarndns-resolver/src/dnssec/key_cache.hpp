#pragma once
// What the validator has learnt about zones: validated DNSKEY sets, DS
// sets and the verdicts on zone cuts, each kept until its TTL (already
// bounded by the covering signature's expiration) runs out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dnssec/crypto.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver::dnssec {

// A zone's keys as far as the chain of trust goes.
struct ZoneKeys {
  enum class State : std::uint8_t { Secure, Insecure, Bogus };
  State state = State::Bogus;
  std::vector<ZoneKey> dnskeys;  // Secure: the whole validated DNSKEY set, parsed
  std::string reason;            // Bogus: why
};

// What the parent side says about a name's DS.
struct DsState {
  enum class State : std::uint8_t { Secure, Insecure, NotACut, Bogus };
  State state = State::Bogus;
  std::vector<dns::Record> ds;  // Secure: the validated DS set
  std::string reason;
};

class KeyCache {
 public:
  // Each map holds at most `capacity` zones or cut verdicts.
  explicit KeyCache(std::size_t capacity = 65536) : capacity_(capacity) {}

  std::shared_ptr<const ZoneKeys> keys(const dns::Name& zone, Clock::time_point now) const;
  void put_keys(const dns::Name& zone, ZoneKeys keys, Clock::time_point now, Clock::time_point expires);
  std::shared_ptr<const DsState> ds(const dns::Name& name, Clock::time_point now) const;
  void put_ds(const dns::Name& name, DsState state, Clock::time_point now, Clock::time_point expires);

 private:
  template <typename T>
  struct Entry {
    std::shared_ptr<const T> value;
    Clock::time_point expires;
  };
  template <typename T>
  void insert(std::unordered_map<std::string, Entry<T>>& map, const dns::Name& name, T value,
              Clock::time_point now, Clock::time_point expires);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry<ZoneKeys>> keys_;
  std::unordered_map<std::string, Entry<DsState>> ds_;
};

}  // namespace tarndns::resolver::dnssec
