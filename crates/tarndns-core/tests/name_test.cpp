#include "tarndns/core/name.hpp"

#include <gtest/gtest.h>

#include <string>

using tarndns::core::ErrorKind;
using tarndns::core::normalize_domain;

namespace {

struct Case {
  std::string input;
  std::string expected;  // the result, or the error detail when `fails`
  bool fails;
};

std::string label(std::size_t n) { return std::string(n, 'a'); }

// A name of `total` bytes made of 63-byte labels and a shorter last one.
std::string name_of(std::size_t total) {
  std::string out;
  while (out.size() < total) {
    if (!out.empty()) out += '.';
    out += label(std::min<std::size_t>(63, total - out.size()));
  }
  return out;
}

void check(const Case& c) {
  auto got = normalize_domain(c.input);
  if (c.fails) {
    ASSERT_FALSE(got.has_value()) << "input: [" << c.input << "] gave " << *got;
    EXPECT_EQ(got.error().kind(), ErrorKind::QueryMalformed);
    EXPECT_EQ(got.error().detail(), c.expected) << "input: [" << c.input << "]";
  } else {
    ASSERT_TRUE(got.has_value()) << "input: [" << c.input << "] failed " << got.error().detail();
    EXPECT_EQ(*got, c.expected);
  }
}

}  // namespace

TEST(NormalizeDomain, CanonicalForms) {
  const Case cases[] = {
      {"Example.COM.", "example.com", false},
      {" \texample.com\n", "example.com", false},
      {"example.com...", "example.com", false},
      {"-a-.example", "-a-.example", false},
      {"_dmarc.example.com", "_dmarc.example.com", false},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", false},
      {"123", "123", false},
      {label(63) + ".example", label(63) + ".example", false},
      {name_of(253) + ".", name_of(253), false},
      {name_of(253), name_of(253), false},
      // Every Unicode white-space character is trimmed, on either side.
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "a.b\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "a.b", false},
      {"\v\f\ra.b\r\n", "a.b", false},
  };
  for (const auto& c : cases) check(c);
}

TEST(NormalizeDomain, Rejections) {
  const Case cases[] = {
      {"", "empty name", true},
      {"   ", "empty name", true},
      {".", "empty name", true},
      {"...", "empty name", true},
      {" . ", "empty name", true},
      {"\xE3\x80\x80", "empty name", true},
      {".example.com", "invalid label length", true},
      {"a..b", "invalid label length", true},
      {label(64) + ".example", "invalid label length", true},
      {name_of(254), "name too long", true},
      {"a b.example", "invalid label character", true},
      {"a*b.example", "invalid label character", true},
      {"*.example.com", "invalid label character", true},
      {"b\xC3\xBC"
       "cher.example",
       "non-ASCII name; supply punycode", true},
      // Length is checked before ASCII.
      {"b\xC3\xBC" + name_of(260), "name too long", true},
      // After trimming and one strip the last label is a single space.
      {"example.com. .", "invalid label character", true},
      // Inner white space is not trimmed, wide or narrow.
      {"a\xC2\xA0"
       "b",
       "non-ASCII name; supply punycode", true},
      {"a\tb", "invalid label character", true},
  };
  for (const auto& c : cases) check(c);
}

TEST(NormalizeDomain, LabelLengthIsCheckedBeforeCharacters) {
  // The first failing label decides, and within it the length comes first.
  check({"a b." + label(64), "invalid label character", true});
  check({label(64) + ".a b", "invalid label length", true});
  check({"A*." + label(64), "invalid label character", true});
}
