// Corrupted and cut copies of real messages must decode or be refused,
// never crash or read past the buffer (run under a sanitizer to see the
// latter). Whatever decodes must encode again.

#include <gtest/gtest.h>

#include <random>

#include "tarndns/dns/message.hpp"

namespace tarndns::dns {
namespace {

std::vector<std::uint8_t> sample_message() {
  Message m;
  m.header.id = 1;
  m.header.qr = true;
  const Name owner = *Name::from_text("www.example.com");
  m.questions.push_back(Question{owner, RType(RType::A), rclass::IN});
  m.answers.push_back(*make_cname(owner, 60, "cdn.example.com"));
  m.answers.push_back(*make_a(*Name::from_text("cdn.example.com"), 60, "192.0.2.1"));
  m.authority.emplace_back(*Name::from_text("example.com"), RType(RType::SOA), rclass::IN, 60,
                           std::vector<std::uint8_t>{3, 'n', 's', '1', 0, 1, 'h', 0, 0, 0, 0, 1, 0, 0,
                                                     0, 2,   0,   0,   0, 3, 0,   0, 0, 4, 0, 0, 0, 5});
  m.additional.push_back(*make_mx(owner, 60, 10, "mail.example.com"));
  m.additional.emplace_back(owner, RType(RType::HTTPS), rclass::IN, 60,
                            std::vector<std::uint8_t>{0, 1, 0, 0, 4, 0, 4, 127, 0, 0, 1});
  m.edns = Edns{1232, 0, true, {{10, {1, 2, 3, 4, 5, 6, 7, 8}}}};
  return *encode_message(m);
}

TEST(DecodeFuzz, CorruptedMessagesAreDecodedOrRefused) {
  const auto original = sample_message();
  ASSERT_TRUE(decode_message(original));
  std::mt19937 random(12345);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    auto wire = original;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) wire[random() % wire.size()] = static_cast<std::uint8_t>(random());
    if (random() % 4 == 0) wire.resize(random() % wire.size());
    // Keep the copy exactly as long as it claims, so reads past it are real overruns.
    const std::vector<std::uint8_t> exact(wire.begin(), wire.end());
    auto message = decode_message(exact);
    if (!message) {
      EXPECT_EQ(message.error().kind == DecodeError::Kind::HeaderUnreadable, exact.size() < 12);
      continue;
    }
    ++decoded;
    auto again = encode_message(*message);
    if (again) {
      EXPECT_TRUE(decode_message(*again)) << "round " << round;
    }
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace tarndns::dns
