#pragma once
// What the validator has learnt about zones: validated DNSKEY sets, DS
// sets and the verdicts on zone cuts, each kept until its TTL (already
// bounded by the covering signature's expiration) runs out, and never
// longer than a day; bogus verdicts for a short while. A full table drops
// its least recently used entry, sparing the root's and the top-level
// domains' while they are live, so a flood of new zones costs only its own
// entries.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
  // Bogus for want of an answer (a failed fetch, a spent budget), not for
  // what the data said: never kept, nor anything concluded from it.
  bool transient = false;
};

// What the parent side says about a name's DS.
struct DsState {
  enum class State : std::uint8_t { Secure, Insecure, NotACut, Bogus };
  State state = State::Bogus;
  std::vector<dns::Record> ds;  // Secure: the validated DS set
  std::string reason;
  bool transient = false;  // as for ZoneKeys
};

class KeyCache {
 public:
  // The longest anything is kept, whatever its TTL.
  static constexpr std::chrono::seconds kMaxKeep{86400};

  // Each table holds at most `capacity` zones or cut verdicts.
  explicit KeyCache(std::size_t capacity = 65536) : keys_(capacity), ds_(capacity) {}

  std::shared_ptr<const ZoneKeys> keys(const dns::Name& zone, Clock::time_point now);
  void put_keys(const dns::Name& zone, ZoneKeys keys, Clock::time_point now, Clock::time_point expires);
  std::shared_ptr<const DsState> ds(const dns::Name& name, Clock::time_point now);
  void put_ds(const dns::Name& name, DsState state, Clock::time_point now, Clock::time_point expires);

 private:
  // Entries in the order of their last use, most recent first.
  template <typename T>
  class Table {
   public:
    explicit Table(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    std::shared_ptr<const T> get(const dns::Name& name, Clock::time_point now);
    void put(const dns::Name& name, std::shared_ptr<const T> value, Clock::time_point now,
             Clock::time_point expires);

   private:
    struct Entry {
      std::string key;
      std::shared_ptr<const T> value;
      Clock::time_point expires;
      bool top = false;  // the root or a top-level domain
    };
    void make_room(Clock::time_point now);

    std::size_t capacity_;
    std::list<Entry> order_;
    std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
  };

  std::mutex mutex_;
  Table<ZoneKeys> keys_;
  Table<DsState> ds_;
};

}  // namespace tarndns::resolver::dnssec
