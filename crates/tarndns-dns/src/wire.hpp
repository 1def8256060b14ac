#pragma once
// Byte-level helpers shared by the message and rdata code. Everything here
// is bounds-checked against the span it is given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tarndns/dns/big_endian.hpp"

namespace tarndns::dns::wire {

inline constexpr std::size_t kMaxNameWire = 255;
inline constexpr std::size_t kMaxLabel = 63;

using NameBuffer = std::array<std::uint8_t, kMaxNameWire>;

inline std::uint32_t get32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline std::uint8_t ascii_lower(std::uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c;
}

// A name has at most 127 labels and a pointer that earns its place stands
// for at least one of them, so no name needs more hops than that; longer
// chains (pointers to pointers) are only work for the reader.
inline constexpr std::size_t kMaxPointerHopsPerName = 127;

// Pointer hops a whole message may cost: two per byte of the message, at
// least 4096. Real answers take about one hop per name, and a record is at
// least 11 bytes; even names that each extend the one before by a label
// (a reverse zone in order) stay near one hop per byte. The bound keeps a
// message's work a small multiple of its size, where 64 KB of names that
// each walk a long chain would cost hundreds of times a normal decode.
inline constexpr std::size_t message_hop_budget(std::size_t message_size) noexcept {
  return message_size < 2048 ? 4096 : 2 * message_size;
}

// Reads a possibly compressed name starting at `pos` inside `message`.
// The bytes of the name in place must end at or before `limit`; pointers may
// point anywhere earlier in the message, but each pointer must point strictly
// before the label it replaces, which rules out loops. Each pointer followed
// takes one from `hops_left` (the message's budget), and a name may follow
// at most kMaxPointerHopsPerName. On success the uncompressed wire form is in
// `out[0, out_len)` and `pos` is just past the name in place. `too_many_hops`
// tells a name refused for its hops from one malformed otherwise.
bool read_name(std::span<const std::uint8_t> message, std::size_t& pos, std::size_t limit, NameBuffer& out,
               std::size_t& out_len, std::size_t& hops_left, bool& too_many_hops) noexcept;

// Length of an uncompressed name at the start of `data` (root label
// included), or 0 when `data` does not start with one.
std::size_t uncompressed_name_length(std::span<const std::uint8_t> data) noexcept;

}  // namespace tarndns::dns::wire
