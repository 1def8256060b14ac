// Record builders for the types the daemon writes itself (local zones,
// block answers).

#include <arpa/inet.h>

#include <string>

#include "tarndns/dns/big_endian.hpp"
#include "tarndns/dns/record.hpp"

namespace tarndns::dns {

namespace {

// The parser's own message follows the quoted text, so the error names the input that was wrong.
std::expected<Name, DnsError> target_name(std::string_view text) {
  auto name = Name::from_text(text);
  if (!name)
    return std::unexpected(DnsError{"invalid name '" + std::string(text) + "': " + name.error().message});
  return name;
}

// The record data is `prefix` (empty for CNAME and PTR, the fixed 16-bit fields for MX and SRV)
// followed by the target's uncompressed wire form. A bad target returns its error and builds no
// record.
std::expected<Record, DnsError> with_target(const Name& owner, RType type, std::uint32_t ttl,
                                            std::vector<std::uint8_t> prefix, std::string_view target) {
  auto name = target_name(target);
  if (!name) return std::unexpected(name.error());
  // The whole wire form is appended, terminating root label included.
  prefix.insert(prefix.end(), name->wire().begin(), name->wire().end());
  return Record(owner, type, rclass::IN, ttl, std::move(prefix));
}

}  // namespace

std::expected<Record, DnsError> make_a(const Name& owner, std::uint32_t ttl, std::string_view ipv4) {
  // inet_pton needs a NUL-terminated string, hence the copy; only the first 4 of the 16 bytes are
  // written and v6 stays false.
  const std::string text(ipv4);
  IpAddress address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) != 1)
    return std::unexpected(DnsError{"invalid IPv4 '" + text + "'"});
  return make_a(owner, ttl, address);
}

std::expected<Record, DnsError> make_aaaa(const Name& owner, std::uint32_t ttl, std::string_view ipv6) {
  const std::string text(ipv6);
  IpAddress address;
  address.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) != 1)
    return std::unexpected(DnsError{"invalid IPv6 '" + text + "'"});
  return make_aaaa(owner, ttl, address);
}

Record make_a(const Name& owner, std::uint32_t ttl, const IpAddress& v4) {
  // Only the first 4 bytes are taken, whatever `v6` says.
  return Record(owner, RType(RType::A), rclass::IN, ttl,
                std::vector<std::uint8_t>(v4.bytes.begin(), v4.bytes.begin() + 4));
}

Record make_aaaa(const Name& owner, std::uint32_t ttl, const IpAddress& v6) {
  // All 16 bytes are taken.
  return Record(owner, RType(RType::AAAA), rclass::IN, ttl,
                std::vector<std::uint8_t>(v6.bytes.begin(), v6.bytes.end()));
}

std::expected<Record, DnsError> make_cname(const Name& owner, std::uint32_t ttl, std::string_view target) {
  return with_target(owner, RType(RType::CNAME), ttl, {}, target);
}

std::expected<Record, DnsError> make_ptr(const Name& owner, std::uint32_t ttl, std::string_view target) {
  return with_target(owner, RType(RType::PTR), ttl, {}, target);
}

std::expected<Record, DnsError> make_mx(const Name& owner, std::uint32_t ttl, std::uint16_t preference,
                                        std::string_view exchange) {
  std::vector<std::uint8_t> data;
  // The preference precedes the exchange name in the data.
  put16(data, preference);
  return with_target(owner, RType(RType::MX), ttl, std::move(data), exchange);
}

std::expected<Record, DnsError> make_srv(const Name& owner, std::uint32_t ttl, std::uint16_t priority,
                                         std::uint16_t weight, std::uint16_t port, std::string_view target) {
  std::vector<std::uint8_t> data;
  // SRV data is priority, weight and port in that order, then the target name.
  put16(data, priority);
  put16(data, weight);
  put16(data, port);
  return with_target(owner, RType(RType::SRV), ttl, std::move(data), target);
}

std::expected<Record, DnsError> make_txt(const Name& owner, std::uint32_t ttl, std::string_view value) {
  // Leave room for the length octets within the 65535-byte data limit.
  if (value.size() > 65535 - (value.size() / 255 + 1)) return std::unexpected(DnsError{"TXT value too long"});
  std::vector<std::uint8_t> data;
  data.reserve(value.size() + value.size() / 255 + 1);
  std::size_t pos = 0;
  // A do-while, so an empty value still yields one empty character-string, a single zero octet. A
  // value of 600 bytes becomes chunks of 255, 255 and 90, which is 603 data bytes.
  do {
    const std::size_t chunk = std::min<std::size_t>(255, value.size() - pos);
    data.push_back(static_cast<std::uint8_t>(chunk));
    data.insert(data.end(), value.begin() + static_cast<std::ptrdiff_t>(pos),
                value.begin() + static_cast<std::ptrdiff_t>(pos + chunk));
    pos += chunk;
  } while (pos < value.size());
  return Record(owner, RType(RType::TXT), rclass::IN, ttl, std::move(data));
}

}  // namespace tarndns::dns
