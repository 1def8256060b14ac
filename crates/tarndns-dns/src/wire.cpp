/*
 * Reads names out of DNS messages, following compression pointers. Each name may take at most
 * kMaxPointerHopsPerName hops, and every hop also takes one from the message's shared budget.
 * Labels are copied into a fixed 255-byte buffer as uncompressed wire form.
 * `uncompressed_name_length` measures a name that uses no pointers.
 */
#include "wire.hpp"

namespace tarndns::dns::wire {

bool read_name(std::span<const std::uint8_t> message, std::size_t& pos, std::size_t limit, NameBuffer& out,
               std::size_t& out_len, std::size_t& hops_left, bool& too_many_hops) noexcept {
  too_many_hops = false;
  // The limit is clamped so that no read goes past the message, whatever the caller passed.
  if (limit > message.size()) limit = message.size();
  std::size_t hops = 0;
  std::size_t cursor = pos;
  std::size_t bound = limit;    // where the bytes currently being read must end
  // Every pointer target must lie below `lowest`, which then moves to that target. For example, a
  // name at 40 may point to 12, but a pointer reached from 12 must go below 12, so no chain can
  // loop.
  std::size_t lowest = cursor;  // a pointer must go below every label read so far
  bool jumped = false;
  std::size_t len = 0;
  while (true) {
    if (cursor >= bound) return false;
    const std::uint8_t octet = message[cursor];
    if (octet == 0) {
      if (len + 1 > kMaxNameWire) return false;
      out[len++] = 0;
      // Once a pointer has been followed, `pos` stays just past that first pointer, which is where
      // the name ends in place.
      if (!jumped) pos = cursor + 1;
      out_len = len;
      return true;
    }
    switch (octet & 0xC0) {
      case 0x00: {
        const std::size_t label = octet;
        if (cursor + 1 + label > bound) return false;
        // The check leaves room for the root label, so the label is refused here rather than
        // leaving no space to end the name.
        if (len + 1 + label + 1 > kMaxNameWire) return false;  // room for the root label
        out[len++] = octet;
        for (std::size_t i = 0; i < label; ++i) out[len++] = message[cursor + 1 + i];
        cursor += 1 + label;
        break;
      }
      case 0xC0: {
        if (cursor + 2 > bound) return false;
        const std::size_t target = static_cast<std::size_t>(get16(&message[cursor]) & 0x3FFF);
        if (target >= lowest) return false;  // forward or looping pointer
        // Only these two limits set `too_many_hops`; every other failure leaves it false.
        if (++hops > kMaxPointerHopsPerName || hops_left == 0) {
          too_many_hops = true;
          return false;
        }
        --hops_left;
        if (!jumped) pos = cursor + 2;
        jumped = true;
        lowest = target;
        cursor = target;
        // After a jump, the bytes read are earlier in the message, so they are bounded by the
        // message's end rather than by `limit`.
        bound = message.size();
        break;
      }
      // The two remaining top-bit patterns, 0x40 and 0x80, are refused.
      default: return false;  // extended label types are not in use
    }
  }
}

// Any octet above 63 ends the walk with 0, compression pointers included, and so does data that
// ends before a root label.
std::size_t uncompressed_name_length(std::span<const std::uint8_t> data) noexcept {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t octet = data[pos];
    if (octet == 0) return pos + 1 > kMaxNameWire ? 0 : pos + 1;
    if (octet > kMaxLabel) return 0;
    pos += 1 + octet;
    // A name of 255 bytes puts its root octet at position 254. A label that reaches position 255
    // could only end at 256 or beyond, so it is refused.
    if (pos >= kMaxNameWire) return 0;
  }
  return 0;
}

}  // namespace tarndns::dns::wire
