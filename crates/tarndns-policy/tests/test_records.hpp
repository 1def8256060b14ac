#pragma once
// Building answer records for the tests the way the daemon meets them:
// through the DNS layer, plus HTTPS/SVCB records in their wire form.

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarndns/dns/big_endian.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/dns/rtype.hpp"

namespace tarndns::policy::testing {

inline dns::Name name(std::string_view text) {
  auto parsed = dns::Name::from_text(text);
  if (!parsed) throw std::invalid_argument("bad test name: " + std::string(text));
  return *parsed;
}

inline dns::IpAddress ip(std::string_view text) {
  dns::IpAddress addr;
  const std::string s(text);
  addr.v6 = s.find(':') != std::string::npos;
  if (inet_pton(addr.v6 ? AF_INET6 : AF_INET, s.c_str(), addr.bytes.data()) != 1)
    throw std::invalid_argument("bad test address: " + s);
  return addr;
}

inline dns::Record a(std::string_view owner, std::string_view addr) {
  return dns::make_a(name(owner), 60, ip(addr));
}
inline dns::Record aaaa(std::string_view owner, std::string_view addr) {
  return dns::make_aaaa(name(owner), 60, ip(addr));
}
inline dns::Record cname(std::string_view owner, std::string_view target) {
  return dns::make_cname(name(owner), 60, target).value();
}
inline dns::Record txt(std::string_view owner, std::string_view value) {
  return dns::make_txt(name(owner), 60, value).value();
}
inline dns::Record mx(std::string_view owner, std::uint16_t pref, std::string_view exchange) {
  return dns::make_mx(name(owner), 60, pref, exchange).value();
}

// An HTTPS (or SVCB) record: priority 1, the target, then the ipv4hint and
// ipv6hint parameters when given (keys 4 and 6, in ascending key order).
inline dns::Record svcb(std::string_view owner, std::string_view target,
                        std::initializer_list<std::string_view> v4_hints,
                        std::initializer_list<std::string_view> v6_hints,
                        std::uint16_t type = dns::RType::HTTPS) {
  std::vector<std::uint8_t> rdata = {0, 1};
  const dns::Name target_name = name(target);
  rdata.insert(rdata.end(), target_name.wire().begin(), target_name.wire().end());
  auto put16 = [&](std::size_t v) { dns::put16(rdata, static_cast<std::uint16_t>(v)); };
  // alpn "h2" (key 1) so that the hints are not the only parameters.
  put16(1), put16(3), rdata.push_back(2), rdata.push_back('h'), rdata.push_back('2');
  auto put_hints = [&](std::uint16_t key, std::initializer_list<std::string_view> hints, std::size_t width) {
    if (hints.size() == 0) return;
    put16(key), put16(hints.size() * width);
    for (auto h : hints) {
      const auto addr = ip(h);
      rdata.insert(rdata.end(), addr.bytes.begin(), addr.bytes.begin() + static_cast<long>(width));
    }
  };
  put_hints(4, v4_hints, 4);
  put_hints(6, v6_hints, 16);
  return dns::Record(name(owner), dns::RType(type), dns::rclass::IN, 60, std::move(rdata));
}

}  // namespace tarndns::policy::testing
