/*
 * Frames DNS messages for a stream with a two-octet length ahead of each. append_framed writes one
 * frame, unframe_whole accepts a buffer that is exactly one frame, and FrameReader collects stream
 * bytes in `buffer_`: bytes up to `have_` are filled and those before `at_` are consumed. The
 * caller fills the span that space() returns and then calls next() until it says NeedMore. A
 * message from next() points into `buffer_`, so the next space() call, which moves and may resize
 * the buffer, leaves it dangling.
 */
#include "tarndns/dns/framing.hpp"

#include <algorithm>
#include <cstring>

namespace tarndns::dns {
namespace {
constexpr std::size_t kReadChunk = 16384;
}

// A message over kMaxFramedSize is refused and `out` is left unchanged.
bool append_framed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> message) {
  if (message.size() > kMaxFramedSize) return false;
  const auto prefix = length_prefix(message.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), message.begin(), message.end());
  return true;
}

std::optional<std::span<const std::uint8_t>> unframe_whole(std::span<const std::uint8_t> stream) noexcept {
  if (stream.size() < 2) return std::nullopt;
  const std::size_t length = announced_length(stream);
  // The announced length must cover every byte after the prefix with none left over, and at least
  // a header's worth.
  if (stream.size() - 2 != length || length < kHeaderSize) return std::nullopt;
  return stream.subspan(2);
}

std::span<std::uint8_t> FrameReader::space() {
  // Example: at_ = 30 and have_ = 40 move 10 unconsumed bytes to the front, leaving have_ = 10.
  if (at_ > 0) {
    // What was read is consumed: the frame begun moves to the front.
    std::memmove(buffer_.data(), buffer_.data() + at_, have_ - at_);
    have_ -= at_;
    at_ = 0;
  }
  std::size_t wanted = have_ + kReadChunk;
  // Once the prefix is known, the buffer grows to hold the whole frame, so one read can complete
  // even a frame longer than kReadChunk.
  if (have_ >= 2) wanted = std::max(wanted, 2 + announced_length(buffer_));
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  return std::span(buffer_).subspan(have_);
}

FrameReader::Status FrameReader::next(std::span<const std::uint8_t>& message) noexcept {
  if (have_ - at_ < 2) return Status::NeedMore;
  const std::size_t length = announced_length(std::span(buffer_).subspan(at_));
  // at_ does not move, so every later call reports the same frame as Malformed.
  if (length < kHeaderSize) {
    malformed_length_ = length;
    return Status::Malformed;
  }
  // Cannot wrap, since the first check guarantees at least two bytes past at_.
  if (have_ - at_ - 2 < length) return Status::NeedMore;
  message = std::span<const std::uint8_t>(buffer_.data() + at_ + 2, length);
  at_ += 2 + length;
  return Status::Message;
}

}  // namespace tarndns::dns
