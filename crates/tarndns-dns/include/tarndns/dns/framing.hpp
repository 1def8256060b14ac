#pragma once
// DNS messages on a byte stream (TCP, TLS, a QUIC stream): each message goes
// behind a two-byte big-endian length (RFC 1035 4.2.2, RFC 7766). The same
// rules serve every reader and writer of such a stream, so a lying length
// is caught the same way everywhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarndns/dns/big_endian.hpp"

namespace tarndns::dns {

// A message header; nothing shorter can be a DNS message.
inline constexpr std::size_t kHeaderSize = 12;
// The most a length prefix can announce.
inline constexpr std::size_t kMaxFramedSize = 65535;

// True when `size` bytes can be a DNS message on a stream: at least a
// header, and no more than a length prefix can announce.
constexpr bool framable_size(std::size_t size) noexcept {
  return size >= kHeaderSize && size <= kMaxFramedSize;
}

// The two-byte prefix of a `size`-byte message (`size` <= kMaxFramedSize).
constexpr std::array<std::uint8_t, 2> length_prefix(std::size_t size) noexcept {
  std::array<std::uint8_t, 2> prefix{};
  set16(prefix.data(), static_cast<std::uint16_t>(size));
  return prefix;
}

// The length that the prefix at the start of `bytes` (two bytes or more) announces.
constexpr std::size_t announced_length(std::span<const std::uint8_t> bytes) noexcept {
  return get16(bytes.data());
}

// Appends `message` behind its prefix; false (nothing appended) when it is
// over kMaxFramedSize.
bool append_framed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message);

// The message of a stream that holds exactly one framed message (a DoQ
// stream after its end); nullopt when the prefix disagrees with what came
// or the message is shorter than a header.
std::optional<std::span<const std::uint8_t>> unframe_whole(std::span<const std::uint8_t> stream) noexcept;

// Cuts framed messages out of what a stream delivers, in whatever pieces it
// comes. The buffer grows to the largest frame seen and is kept between
// reads, so a steady stream reads without allocating.
class FrameReader {
 public:
  enum class Status { NeedMore, Message, Malformed };

  // Room for the next read: at least the rest of the frame begun.
  std::span<std::uint8_t> space();
  // `n` bytes were read into `space()`.
  void commit(std::size_t n) noexcept { have_ += n; }

  // The next complete message (valid until the next call of `space` or
  // `next`), NeedMore until one is whole, or Malformed once a prefix
  // announces less than a header: the stream cannot be trusted past it.
  Status next(std::span<const std::uint8_t>& message) noexcept;

  // Bytes of a frame begun but not complete.
  std::size_t partial() const noexcept { return have_ - at_; }
  // The length announced by the malformed frame (after `Malformed`).
  std::size_t malformed_length() const noexcept { return malformed_length_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;    // start of the first unread frame
  std::size_t have_ = 0;  // bytes held
  std::size_t malformed_length_ = 0;
};

}  // namespace tarndns::dns
