// Storage: one open-addressing table of distinct names. Each name keeps the
// sources of up to three rules (Exact, Suffix, Wildcard). A lookup hashes
// every label-aligned suffix of the query name in one right-to-left pass and
// probes them from the longest down, so the deepest covering rule is found
// first. This gives the same answers as a label tree walked from the root
// (stored names never hold empty labels or upper case, so a suffix that a
// tree walk would stop at can never be found here either), without one node
// and one child map per label.

#include "tarndns/blocking/rule_set.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "tarndns/core/name.hpp"

namespace tarndns::blocking {
namespace {

constexpr std::uint16_t kOverflow = 0xFFFF;
constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kMaxSuffixes = 128;  // a 253-byte name has at most 127 labels
// Grow when more than 3/4 of the slots are in use.
constexpr std::size_t kLoadNum = 3;
constexpr std::size_t kLoadDen = 4;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;

// Byte-wise hash fed from the name's last byte to its first, so that the
// state after each label start is the hash of that suffix.
inline std::uint64_t step(std::uint64_t h, char c) noexcept {
  return (h ^ static_cast<unsigned char>(c)) * kPrime;
}

inline std::uint64_t finish(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t hash_name(std::string_view name) noexcept {
  std::uint64_t h = kSeed;
  for (std::size_t i = name.size(); i-- > 0;) h = step(h, name[i]);
  return finish(h);
}

// Low bits, never 0 (0 marks an empty slot).
inline std::uint8_t tag_of(std::uint64_t hash) noexcept {
  return static_cast<std::uint8_t>(0x80 | (hash & 0x7F));
}

// High half picks the first slot (multiply-shift, any table size up to 2^32
// slots, which is 128 GiB of table).
inline std::size_t first_slot(std::uint64_t hash, std::size_t slots) noexcept {
  return static_cast<std::size_t>(((hash >> 32) * slots) >> 32);
}

// A spilled name's offset into the text, as five bytes.
inline void put_offset(std::uint8_t* at, std::uint64_t offset) noexcept {
  for (int i = 0; i < 5; ++i) at[i] = static_cast<std::uint8_t>(offset >> (8 * i));
}
inline std::uint64_t get_offset(const std::uint8_t* at) noexcept {
  std::uint64_t offset = 0;
  for (int i = 0; i < 5; ++i) offset |= std::uint64_t{at[i]} << (8 * i);
  return offset;
}

}  // namespace

namespace detail {

void* allocate_large(std::size_t bytes, std::size_t alignment) {
  if (bytes == 0) bytes = 1;
  if (bytes < kHugePage) {
    const std::size_t align = std::max(alignment, alignof(std::max_align_t));
    if (void* p = std::aligned_alloc(align, (bytes + align - 1) / align * align)) return p;
    throw std::bad_alloc();
  }
  // Whole huge pages, aligned, so the kernel can back them as such; pages
  // that are never written (spare capacity) stay unbacked.
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
  (void)::madvise(p, rounded, MADV_HUGEPAGE);  // advice only; failure is harmless
#endif
  return p;
}

void deallocate_large(void* p, std::size_t) noexcept { std::free(p); }

}  // namespace detail

std::string_view match_kind_name(MatchKind kind) noexcept {
  switch (kind) {
    case MatchKind::Exact: return "Exact";
    case MatchKind::Suffix: return "Suffix";
    case MatchKind::Wildcard: return "Wildcard";
  }
  return "Exact";
}

RuleSet::RuleSet(RuleSet&& other) noexcept
    : ctrl_(std::move(other.ctrl_)),
      slots_(std::move(other.slots_)),
      used_(std::exchange(other.used_, 0)),
      text_(std::move(other.text_)),
      sources_(std::move(other.sources_)),
      source_ids_(std::move(other.source_ids_)),
      overflow_(std::move(other.overflow_)),
      len_(std::exchange(other.len_, 0)) {
  other.ctrl_.clear();
  other.slots_.clear();
}

RuleSet& RuleSet::operator=(RuleSet&& other) noexcept {
  if (this != &other) {
    RuleSet tmp(std::move(other));
    std::swap(ctrl_, tmp.ctrl_);
    std::swap(slots_, tmp.slots_);
    std::swap(used_, tmp.used_);
    std::swap(text_, tmp.text_);
    std::swap(sources_, tmp.sources_);
    std::swap(source_ids_, tmp.source_ids_);
    std::swap(overflow_, tmp.overflow_);
    std::swap(len_, tmp.len_);
  }
  return *this;
}

std::string_view RuleSet::slot_name(const Slot& slot) const noexcept {
  if (slot.size <= kInline) return {reinterpret_cast<const char*>(slot.data), slot.size};
  return {text_.data() + get_offset(slot.data), slot.size};
}

const std::string& RuleSet::slot_source(const Slot& slot, MatchKind kind) const {
  const auto k = static_cast<std::size_t>(kind);
  if (slot.src[k] != kOverflow) return sources_[slot.src[k] - 1u];
  std::string key(1, static_cast<char>('0' + k));
  key += slot_name(slot);
  return sources_[overflow_.at(key)];
}

void RuleSet::set_source(Slot& slot, MatchKind kind, SourceId source) {
  const auto k = static_cast<std::size_t>(kind);
  if (source + 1u < kOverflow) {
    slot.src[k] = static_cast<std::uint16_t>(source + 1u);
  } else {
    std::string key(1, static_cast<char>('0' + k));
    key += slot_name(slot);
    overflow_[key] = source;
    slot.src[k] = kOverflow;
  }
}

RuleSet::SourceId RuleSet::intern_source(std::string_view source) {
  std::string key(source);
  if (auto it = source_ids_.find(key); it != source_ids_.end()) return it->second;
  const auto id = static_cast<SourceId>(sources_.size());
  sources_.push_back(key);
  source_ids_.emplace(std::move(key), id);
  return id;
}

std::size_t RuleSet::find(std::string_view name, std::uint64_t hash) const noexcept {
  const std::size_t slots = capacity();
  if (slots == 0 || name.empty() || name.size() > core::kMaxNameBytes) return kNotFound;
  const bool inline_name = name.size() <= kInline;
  const std::uint8_t tag = tag_of(hash);
  std::size_t i = first_slot(hash, slots);
  for (std::size_t probed = 0; probed < slots; ++probed) {
    const std::uint8_t c = ctrl_[i];
    if (c == 0) return kNotFound;  // nothing is ever removed, so the run ends here
    if (c == tag) {
      const Slot& s = slots_[i];
      if (s.size == name.size()) {
        if (inline_name) {
          if (std::memcmp(s.data, name.data(), name.size()) == 0) return i;
        } else if (std::memcmp(s.data + 5, name.data(), kSpillHead) == 0 &&
                   std::memcmp(slot_name(s).data(), name.data(), name.size()) == 0) {
          return i;
        }
      }
    }
    if (++i == slots) i = 0;
  }
  return kNotFound;
}

std::size_t RuleSet::insertion_point(std::uint64_t hash) const noexcept {
  const std::size_t slots = capacity();
  std::size_t i = first_slot(hash, slots);
  while (ctrl_[i] != 0)
    if (++i == slots) i = 0;
  return i;
}

void RuleSet::rehash(std::size_t slots) {
  decltype(ctrl_) old_ctrl(slots, 0);
  decltype(slots_) old_slots(slots);
  old_ctrl.swap(ctrl_);
  old_slots.swap(slots_);
  for (std::size_t i = 0; i < old_ctrl.size(); ++i) {
    if (old_ctrl[i] == 0) continue;
    const std::uint64_t hash = hash_name(slot_name(old_slots[i]));
    const std::size_t at = insertion_point(hash);
    ctrl_[at] = tag_of(hash);
    slots_[at] = old_slots[i];
  }
}

void RuleSet::reserve(std::size_t names, std::size_t text_bytes) {
  const std::size_t want = used_ + names;
  if (want * kLoadDen > capacity() * kLoadNum) {
    const std::size_t slots = want * kLoadDen / kLoadNum + 1;
    rehash(std::max<std::size_t>(2, slots));
  }
  if (text_.size() + text_bytes > text_.capacity()) text_.reserve(text_.size() + text_bytes);
}

InsertOutcome RuleSet::insert_kind(MatchKind kind, std::string_view name, std::string_view source) {
  std::string normal;
  if (!core::normalize_domain_into(name, normal)) return InsertOutcome::Invalid;
  return insert_normalised(kind, normal, intern_source(source));
}

std::uint64_t RuleSet::hash_of(std::string_view name) noexcept { return hash_name(name); }

// The control bytes where a probe starts and the slot there, which is where
// a stored name most often sits.
void RuleSet::prefetch(std::uint64_t hash) const noexcept {
  if (slots_.empty()) return;
  const std::size_t i = first_slot(hash, capacity());
  __builtin_prefetch(&ctrl_[i]);
  __builtin_prefetch(&slots_[i]);
}

InsertOutcome RuleSet::insert_normalised(MatchKind kind, std::string_view name, SourceId source) {
  return insert_hashed(kind, name, hash_name(name), source);
}

InsertOutcome RuleSet::insert_hashed(MatchKind kind, std::string_view name, std::uint64_t hash,
                                     SourceId source) {
  const auto k = static_cast<std::size_t>(kind);
  if (std::size_t at = find(name, hash); at != kNotFound) {
    Slot& slot = slots_[at];
    if (slot.src[k] != 0) return InsertOutcome::Duplicate;
    set_source(slot, kind, source);
    ++len_;
    return InsertOutcome::Inserted;
  }

  if ((used_ + 1) * kLoadDen > capacity() * kLoadNum) rehash(std::max<std::size_t>(2, capacity() * 2));
  const std::size_t at = insertion_point(hash);
  ctrl_[at] = tag_of(hash);
  Slot& slot = slots_[at];
  slot = Slot{};
  slot.size = static_cast<std::uint8_t>(name.size());
  if (name.size() <= kInline) {
    std::memcpy(slot.data, name.data(), name.size());
  } else {
    const std::uint64_t offset = text_.size();
    text_.resize(offset + name.size());
    std::memcpy(text_.data() + offset, name.data(), name.size());
    put_offset(slot.data, offset);
    std::memcpy(slot.data + 5, name.data(), kSpillHead);
  }
  set_source(slot, kind, source);
  ++used_;
  ++len_;
  return InsertOutcome::Inserted;
}

std::optional<RuleMeta> RuleSet::find_rule(MatchKind kind, std::string_view name) const {
  const std::size_t at = find(name, hash_name(name));
  if (at == kNotFound) return std::nullopt;
  const Slot& slot = slots_[at];
  if (slot.src[static_cast<std::size_t>(kind)] == 0) return std::nullopt;
  return RuleMeta{std::string(slot_name(slot)), slot_source(slot, kind)};
}

std::optional<RuleSet::Located> RuleSet::locate(std::string_view name) const noexcept {
  if (used_ == 0) return std::nullopt;

  // Pass 1, right to left: the hash of every label-aligned suffix that a
  // stored name could equal, with where its probe starts fetched ahead.
  std::uint64_t hashes[kMaxSuffixes];
  std::uint32_t starts[kMaxSuffixes];
  std::size_t count = 0;
  std::uint64_t h = kSeed;
  const std::size_t limit = std::min(name.size(), core::kMaxNameBytes);
  for (std::size_t i = name.size(); i-- > name.size() - limit;) {
    h = step(h, name[i]);
    if (i == 0 || name[i - 1] == '.') {
      if (name[i] == '.') continue;  // an empty label is never stored
      const std::uint64_t full = finish(h);
      hashes[count] = full;
      starts[count] = static_cast<std::uint32_t>(i);
      prefetch(full);
      if (++count == kMaxSuffixes) break;
    }
  }

  // Pass 2, longest suffix first: the first rule that applies is the deepest.
  for (std::size_t j = count; j-- > 0;) {
    const std::size_t start = starts[j];
    const std::size_t at = find(name.substr(start), hashes[j]);
    if (at == kNotFound) continue;
    const Slot& slot = slots_[at];
    const auto has = [&](MatchKind k) { return slot.src[static_cast<std::size_t>(k)] != 0; };
    if (start == 0) {
      if (has(MatchKind::Exact)) return Located{at, MatchKind::Exact};
      if (has(MatchKind::Suffix)) return Located{at, MatchKind::Suffix};
    } else {
      if (has(MatchKind::Wildcard)) return Located{at, MatchKind::Wildcard};
      if (has(MatchKind::Suffix)) return Located{at, MatchKind::Suffix};
    }
  }
  return std::nullopt;
}

std::optional<RuleMatch> RuleSet::match_domain(std::string_view name) const {
  const auto found = locate(name);
  if (!found) return std::nullopt;
  const Slot& slot = slots_[found->slot];
  return RuleMatch{std::string(slot_name(slot)), slot_source(slot, found->kind), found->kind};
}

bool RuleSet::covers(std::string_view name) const noexcept { return locate(name).has_value(); }

}  // namespace tarndns::blocking
