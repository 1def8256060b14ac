#pragma once
// Domain rule sets: Exact, Suffix and Wildcard rules over normalised names,
// and the block-list text loader that fills them.
//
// A set is filled on one thread at start-up and then only read: lookups are
// const, take no lock and may run on any number of threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarndns::blocking {

namespace detail {
// Large blocks (the table and the name text of a big list) are asked to be
// backed by huge pages: lookups touch them at random, and with small pages
// nearly every probe would also miss the TLB. Small blocks use malloc as
// usual.
void* allocate_large(std::size_t bytes, std::size_t alignment);
void deallocate_large(void* p, std::size_t bytes) noexcept;

template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { deallocate_large(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};
}  // namespace detail

// What a rule written for name N covers.
enum class MatchKind : std::uint8_t {
  Exact = 0,     // N only
  Suffix = 1,    // N and every name below it
  Wildcard = 2,  // only the names strictly below N (written "*.N")
};

enum class InsertOutcome : std::uint8_t {
  Duplicate = 0,  // already a rule of that kind; the first one stays
  Inserted = 1,
  Invalid = 2,  // the name failed the normaliser; nothing changed
};

std::string_view match_kind_name(MatchKind kind) noexcept;  // "Exact", "Suffix", "Wildcard"

// One stored rule: its name in normal form (no "*.") and its source label.
struct RuleMeta {
  std::string rule;
  std::string source;
  bool operator==(const RuleMeta&) const = default;
};

// The answer of a lookup: owned copies of the covering rule.
struct RuleMatch {
  std::string rule;
  std::string source;
  MatchKind kind = MatchKind::Exact;
  bool operator==(const RuleMatch&) const = default;
};

// What one `load_str` call did.
struct LoadStats {
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t skipped_invalid = 0;     // invalid names and rejected lines
  std::uint64_t skipped_over_limit = 0;  // lines not read (byte or rule limit)
  bool operator==(const LoadStats&) const = default;
};

class RuleSet {
 public:
  RuleSet() = default;
  RuleSet(const RuleSet&) = default;
  RuleSet& operator=(const RuleSet&) = default;
  RuleSet(RuleSet&& other) noexcept;
  RuleSet& operator=(RuleSet&& other) noexcept;
  ~RuleSet() = default;

  // Normalises `name` and stores it as a rule of `kind` from `source`.
  // Callers strip a "*." prefix themselves and pass Wildcard.
  InsertOutcome insert_kind(MatchKind kind, std::string_view name, std::string_view source);

  // The rule that covers `name`, or none. `name` must already be
  // normalised; it is compared byte for byte, label by label from the
  // right, and the deepest covering rule wins (an Exact rule for the name
  // itself first; at one name a Wildcard beats a Suffix for names below it).
  std::optional<RuleMatch> match_domain(std::string_view name) const;

  // Whether `match_domain` would find a rule, without building the match.
  bool covers(std::string_view name) const noexcept;

  // The stored rule of one kind for a normalised name, if there is one.
  std::optional<RuleMeta> find_rule(MatchKind kind, std::string_view name) const;

  // Number of rules (Inserted outcomes since creation).
  std::uint64_t len() const noexcept { return len_; }

  // Parses one block-list text into the set; see block_list.cpp for the
  // format. A text longer than `max_bytes` is refused whole (WARN event);
  // lines are skipped once the set holds `max_rules` rules.
  LoadStats load_str(std::string_view text, std::string_view source, std::uint64_t max_bytes,
                     std::uint64_t max_rules);

  // Makes room for `names` more distinct names and `text_bytes` more name
  // text, so that a bulk load does not rehash or reallocate midway.
  void reserve(std::size_t names, std::size_t text_bytes);

 private:
  // One distinct name and the sources of its three possible rules. A name
  // of up to kInline bytes is kept in the slot itself, so that finding it
  // reads one cache line; a longer one lives in `text_` and the slot keeps
  // its offset and first bytes.
  static constexpr std::size_t kInline = 25;
  static constexpr std::size_t kSpillHead = 20;
  struct alignas(32) Slot {
    std::uint16_t src[3];        // per MatchKind: 0 none, else source id + 1 (0xFFFF: see `overflow_`)
    std::uint8_t size;           // the name's length in bytes (1..253)
    std::uint8_t data[kInline];  // the name, or a 5-byte offset into `text_` and its first kSpillHead bytes
  };
  static_assert(sizeof(Slot) == 32);

  using SourceId = std::uint32_t;

  InsertOutcome insert_normalised(MatchKind kind, std::string_view name, SourceId source);
  InsertOutcome insert_hashed(MatchKind kind, std::string_view name, std::uint64_t hash, SourceId source);
  static std::uint64_t hash_of(std::string_view name) noexcept;
  void prefetch(std::uint64_t hash) const noexcept;
  SourceId intern_source(std::string_view source);
  std::size_t find(std::string_view name, std::uint64_t hash) const noexcept;
  struct Located {
    std::size_t slot;
    MatchKind kind;
  };
  std::optional<Located> locate(std::string_view name) const noexcept;
  std::size_t insertion_point(std::uint64_t hash) const noexcept;
  void rehash(std::size_t slots);
  std::size_t capacity() const noexcept { return slots_.size(); }
  std::string_view slot_name(const Slot& slot) const noexcept;
  const std::string& slot_source(const Slot& slot, MatchKind kind) const;
  void set_source(Slot& slot, MatchKind kind, SourceId source);

  // Open addressing with linear probing. `ctrl_` holds one byte per slot
  // (0 empty, else 0x80 | 7 bits of the hash): a probe that misses reads
  // only these few bytes, a compact array that mostly stays in cache.
  std::vector<std::uint8_t, detail::LargeAllocator<std::uint8_t>> ctrl_;
  std::vector<Slot, detail::LargeAllocator<Slot>> slots_;
  std::size_t used_ = 0;                                  // distinct names stored
  std::vector<char, detail::LargeAllocator<char>> text_;  // names longer than kInline, back to back
  std::vector<std::string> sources_;
  std::unordered_map<std::string, SourceId> source_ids_;
  // Sources of rules whose id does not fit a slot, keyed by kind digit + name.
  std::unordered_map<std::string, SourceId> overflow_;
  std::uint64_t len_ = 0;
};

}  // namespace tarndns::blocking
