/*
 * Checks record-type mnemonics both ways, and response-code names. Numbers outside the known table
 * read "Unknown". Text is matched without regard to case and also in the generic TYPEnnn form,
 * which must fit in 16 bits. Unlisted response codes keep their number in the name.
 */
#include "tarndns/dns/rtype.hpp"

#include <gtest/gtest.h>

namespace tarndns::dns {
namespace {

TEST(RType, Mnemonics) {
  struct Case {
    std::uint16_t value;
    std::string_view mnemonic;
  };
  const Case cases[] = {{1, "A"},       {28, "AAAA"},     {5, "CNAME"},       {15, "MX"},
                        {16, "TXT"},    {33, "SRV"},      {64, "SVCB"},       {65, "HTTPS"},
                        {41, "OPT"},    {255, "ANY"},     {252, "AXFR"},      {251, "IXFR"},
                        {0, "Unknown"}, {100, "Unknown"}, {65280, "Unknown"}, {65535, "Unknown"}};
  // The values 0, 100, 65280 and 65535 are outside the table, so each reads "Unknown".
  for (const auto& c : cases) EXPECT_EQ(RType(c.value).mnemonic(), c.mnemonic) << c.value;
}

TEST(RType, FromText) {
  RType type;
  ASSERT_TRUE(RType::from_text("aaaa", type));
  EXPECT_EQ(type, RType::AAAA);
  ASSERT_TRUE(RType::from_text("Https", type));
  EXPECT_EQ(type, RType::HTTPS);
  // The generic form is accepted for a value with no mnemonic of its own. The value 70000 below
  // does not fit 16 bits and is rejected.
  ASSERT_TRUE(RType::from_text("TYPE65280", type));
  EXPECT_EQ(type.value, 65280);
  ASSERT_TRUE(RType::from_text("any", type));
  EXPECT_EQ(type, RType::ANY);
  EXPECT_FALSE(RType::from_text("TYPE70000", type));
  EXPECT_FALSE(RType::from_text("NOPE", type));
  EXPECT_FALSE(RType::from_text("", type));
}

TEST(Rcode, NamesAsSpelledInLogsAndErrors) {
  EXPECT_EQ(rcode_name(0), "NoError");
  EXPECT_EQ(rcode_name(1), "FormErr");
  EXPECT_EQ(rcode_name(2), "ServFail");
  EXPECT_EQ(rcode_name(3), "NXDomain");
  EXPECT_EQ(rcode_name(4), "NotImp");
  EXPECT_EQ(rcode_name(5), "Refused");
  EXPECT_EQ(rcode_name(6), "YXDomain");
  EXPECT_EQ(rcode_name(10), "NotZone");
  EXPECT_EQ(rcode_name(16), "BADVERS");
  EXPECT_EQ(rcode_name(23), "BADCOOKIE");
  // An unlisted code keeps its number in parentheses, so "Unknown(12)" stays tellable from other
  // unknown codes.
  EXPECT_EQ(rcode_name(12), "Unknown(12)");
}

}  // namespace
}  // namespace tarndns::dns
