// Two-byte framing of messages on a stream: what a reader makes of a stream
// delivered in any pieces, and what it refuses.

#include "tarndns/dns/framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tarndns::dns {
namespace {

std::vector<std::uint8_t> message_of(std::size_t size, std::uint8_t fill) {
  return std::vector<std::uint8_t>(size, fill);
}

// Feeds `stream` to a reader `piece` bytes at a time; the messages it cut
// out, and whether it ended on a malformed frame.
std::pair<std::vector<std::vector<std::uint8_t>>, bool> read_in_pieces(
    const std::vector<std::uint8_t>& stream, std::size_t piece) {
  FrameReader reader;
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0; at < stream.size();) {
    auto room = reader.space();
    const std::size_t n = std::min({piece, room.size(), stream.size() - at});
    std::memcpy(room.data(), stream.data() + at, n);
    reader.commit(n);
    at += n;
    std::span<const std::uint8_t> m;
    for (;;) {
      auto status = reader.next(m);
      if (status == FrameReader::Status::Malformed) return {out, true};
      if (status == FrameReader::Status::NeedMore) break;
      out.emplace_back(m.begin(), m.end());
    }
  }
  return {out, false};
}

TEST(Framing, ReaderCutsMessagesOutOfAnyPieces) {
  // A header-sized message, a large one (over one read's worth) and a middle one.
  const std::vector<std::vector<std::uint8_t>> messages = {message_of(12, 1), message_of(40000, 2),
                                                           message_of(300, 3)};
  std::vector<std::uint8_t> stream;
  for (auto& m : messages) ASSERT_TRUE(append_framed(stream, m));
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{13}, std::size_t{16384}, stream.size()}) {
    auto [got, malformed] = read_in_pieces(stream, piece);
    EXPECT_FALSE(malformed) << "pieces of " << piece;
    EXPECT_EQ(got, messages) << "pieces of " << piece;
  }
}

TEST(Framing, PrefixShorterThanAHeaderMakesTheStreamUnusable) {
  struct Case {
    const char* what;
    std::size_t announced;
    std::size_t sent;  // bytes after the lying prefix
  };
  const Case cases[] = {
      {"5 announced, 5 sent", 5, 5}, {"5 announced, more sent", 5, 40}, {"5 announced, fewer sent", 5, 3},
      {"0 announced", 0, 0},         {"11 announced", 11, 11},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> stream;
    ASSERT_TRUE(append_framed(stream, message_of(20, 7)));  // a good one first
    const auto prefix = length_prefix(c.announced);
    stream.insert(stream.end(), prefix.begin(), prefix.end());
    stream.insert(stream.end(), c.sent, 9);
    ASSERT_TRUE(append_framed(stream, message_of(20, 8)));  // never reached
    auto [got, malformed] = read_in_pieces(stream, 1);
    EXPECT_TRUE(malformed) << c.what;
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0], message_of(20, 7)) << c.what;
  }
}

TEST(Framing, WholeStreamMustHoldExactlyItsPrefix) {
  std::vector<std::uint8_t> good;
  ASSERT_TRUE(append_framed(good, message_of(12, 5)));
  auto whole = unframe_whole(good);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 12u);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
  };
  std::vector<std::uint8_t> longer = good, shorter = good, tiny;
  longer.push_back(0);
  shorter.pop_back();
  append_framed(tiny, message_of(5, 1));
  const Case cases[] = {{"empty", {}},
                        {"one byte", {0}},
                        {"more than announced", longer},
                        {"less than announced", shorter},
                        {"shorter than a header", tiny}};
  for (const auto& c : cases) EXPECT_FALSE(unframe_whole(c.stream)) << c.what;
}

TEST(Framing, SizeLimits) {
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(append_framed(out, message_of(65536, 0)));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(append_framed(out, message_of(65535, 0)));
  EXPECT_EQ(announced_length(out), 65535u);
  EXPECT_FALSE(framable_size(11));
  EXPECT_TRUE(framable_size(12));
  EXPECT_TRUE(framable_size(65535));
  EXPECT_FALSE(framable_size(65536));
}

}  // namespace
}  // namespace tarndns::dns
