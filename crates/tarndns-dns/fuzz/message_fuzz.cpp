// Any bytes: a message that decodes must encode again, the encoding must
// decode, and encoding that second decode must give the same bytes (the
// encoder's output is a fixed point). Bodies that do not decode must keep a
// readable header exactly when there are 12 bytes or more.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "tarndns/dns/message.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "message_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarndns::dns;
  const std::span<const std::uint8_t> wire(data, size);

  auto header = decode_header(wire);
  if (header.has_value() != (size >= 12)) fail("decode_header disagrees with the length");

  auto decoded = decode_message(wire);
  if (!decoded) {
    const bool unreadable = decoded.error().kind == DecodeError::Kind::HeaderUnreadable;
    if (unreadable != (size < 12)) fail("header readability disagrees with the length");
    if (!unreadable && decoded.error().header.id != header->id) fail("refused body reports another header");
    return 0;
  }
  if (decoded->header.id != header->id) fail("decoded id differs from the header's");

  // An encoding may be refused (a record too large once its names are
  // written out, say); what it produces must read back.
  auto first = encode_message(*decoded);
  if (!first) return 0;
  if (first->size() > 65535) fail("encoding longer than 65535 bytes");
  auto again = decode_message(*first);
  if (!again) {
    std::fprintf(stderr, "message_fuzz: %s\n", again.error().error.message.c_str());
    fail("an encoded message does not decode");
  }
  if (again->questions.size() != decoded->questions.size()) fail("questions lost in the round trip");
  if (again->edns.has_value() != decoded->edns.has_value()) fail("EDNS lost in the round trip");

  auto second = encode_message(*again);
  if (!second) fail("a decoded encoding cannot be encoded again");
  if (*second != *first) fail("encoding is not stable over a round trip");
  return 0;
}
