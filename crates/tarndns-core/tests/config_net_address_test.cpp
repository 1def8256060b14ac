/*
 * Tests text parsing and printing for IpAddr and SocketAddr. parse returns an empty optional for
 * any text it refuses, and to_string prints a canonical form. In that form hex is lower case,
 * leading zeros are dropped, and the longest run of zero groups is compressed.
 */
#include "tarndns/core/net_address.hpp"

#include <gtest/gtest.h>

using tarndns::core::IpAddr;
using tarndns::core::SocketAddr;

// Only a run of at least two zero groups is compressed, and the first run wins a tie. An
// IPv4-mapped address keeps its dotted tail, while any other embedded IPv4 tail is printed as two
// hex groups. A trailing single zero group stays as "0".
TEST(IpAddr, ParsesAndPrintsCanonicalForms) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"127.8.9.10", "127.8.9.10"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // longest run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::ffff:7f00:1", "::ffff:127.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::", "fe80::"},
  };
  for (const auto& r : rows) {
    auto ip = IpAddr::parse(r.in);
    ASSERT_TRUE(ip.has_value()) << r.in;
    EXPECT_EQ(ip->to_string(), r.out) << r.in;
  }
}

// Refused: leading zeros in an IPv4 octet, surrounding spaces, ports, brackets, any zone id, too
// many or too few groups, a second "::", a group longer than four hex digits, and a dotted tail
// that is short, misplaced, or follows seven groups.
TEST(IpAddr, RefusesEverythingElse) {
  const char* bad[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.256",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1.2.3.-4",
      "1.2.3.4:53",
      "[::1]",
      "::1%eth0",
      "fe80::1%2",
      "1:2:3:4:5:6:7:8:9",
      "1::2::3",
      ":::",
      "12345::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8::",
      "::1.2.3",
      "1.2.3.4::",
      "g::",
      "localhost",
      "1:2:3:4:5:6:7:1.2.3.4",
  };
  for (const char* text : bad) EXPECT_FALSE(IpAddr::parse(text).has_value()) << text;
}

TEST(IpAddr, LoopbackIsV4Slash8OrExactlyV6One) {
  EXPECT_TRUE(IpAddr::parse("127.0.0.1")->is_loopback());
  EXPECT_TRUE(IpAddr::parse("127.255.0.9")->is_loopback());
  EXPECT_TRUE(IpAddr::parse("::1")->is_loopback());
  EXPECT_FALSE(IpAddr::parse("::ffff:127.0.0.1")->is_loopback());
  EXPECT_FALSE(IpAddr::parse("128.0.0.1")->is_loopback());
  EXPECT_FALSE(IpAddr::parse("::")->is_loopback());
  EXPECT_FALSE(IpAddr::parse("0.0.0.0")->is_loopback());
}

// A port may have leading zeros, which are dropped when printed. IPv6 needs brackets, and
// bracketed IPv4 is refused. A numeric zone id is accepted only inside brackets, even though
// IpAddr::parse refuses it, and a named zone is refused. Signs, trailing spaces, missing ports and
// ports above 65535 are refused.
TEST(SocketAddr, ParsesAndPrints) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"127.0.0.1:5300", "127.0.0.1:5300"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:053", "1.2.3.4:53"},
      {"[::1]:53", "[::1]:53"},
      {"[2001:DB8::0:1]:853", "[2001:db8::1]:853"},
      {"[::ffff:127.0.0.1]:53", "[::ffff:127.0.0.1]:53"},
      {"[fe80::1%3]:53", "[fe80::1%3]:53"},
  };
  for (const auto& r : rows) {
    auto sa = SocketAddr::parse(r.in);
    ASSERT_TRUE(sa.has_value()) << r.in;
    EXPECT_EQ(sa->to_string(), r.out) << r.in;
  }
  const char* bad[] = {"127.0.0.1",   "127.0.0.1:",  "127.0.0.1:65536", "localhost:53",
                       "::1:53",      "[::1]",       "[::1]:",          "[1.2.3.4]:53",
                       "1.2.3.4:+53", "1.2.3.4:53 ", "[::1]:-1",        "[fe80::1%eth0]:53"};
  for (const char* text : bad) EXPECT_FALSE(SocketAddr::parse(text).has_value()) << text;
}
