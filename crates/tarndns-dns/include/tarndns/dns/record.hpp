#pragma once
// A resource record: owner, type, class, TTL and its data in uncompressed
// wire form. Copies share the data (read-only), so records are cheap to pass on.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarndns/dns/error.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/rtype.hpp"

namespace tarndns::dns {

struct IpAddress {
  // 4 bytes for IPv4, 16 for IPv6.
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::string to_string() const;
};

class Record {
 public:
  Record(Name owner, RType type, std::uint16_t rclass, std::uint32_t ttl, std::vector<std::uint8_t> rdata);

  const Name& owner() const noexcept { return owner_; }
  RType type() const noexcept { return type_; }
  std::uint16_t rclass() const noexcept { return rclass_; }
  std::uint32_t ttl() const noexcept { return ttl_; }
  void set_ttl(std::uint32_t ttl) noexcept { ttl_ = ttl; }
  // RDATA in uncompressed wire form; its size is the encoded data length.
  std::span<const std::uint8_t> rdata() const noexcept;

  // Presentation of the data alone ("192.0.2.1", "10 mail.example.").
  std::string rdata_text() const;

 private:
  Name owner_;
  RType type_;
  std::uint16_t rclass_;
  std::uint32_t ttl_;
  std::shared_ptr<const std::vector<std::uint8_t>> rdata_;
};

// Builders (class IN). Names are presentation text; errors say what was wrong.
std::expected<Record, DnsError> make_a(const Name& owner, std::uint32_t ttl, std::string_view ipv4);
std::expected<Record, DnsError> make_aaaa(const Name& owner, std::uint32_t ttl, std::string_view ipv6);
std::expected<Record, DnsError> make_cname(const Name& owner, std::uint32_t ttl, std::string_view target);
std::expected<Record, DnsError> make_ptr(const Name& owner, std::uint32_t ttl, std::string_view target);
std::expected<Record, DnsError> make_mx(const Name& owner, std::uint32_t ttl, std::uint16_t preference,
                                        std::string_view exchange);
std::expected<Record, DnsError> make_srv(const Name& owner, std::uint32_t ttl, std::uint16_t priority,
                                         std::uint16_t weight, std::uint16_t port, std::string_view target);
// A value longer than 255 bytes is split into 255-byte character-strings.
std::expected<Record, DnsError> make_txt(const Name& owner, std::uint32_t ttl, std::string_view value);
Record make_a(const Name& owner, std::uint32_t ttl, const IpAddress& v4);
Record make_aaaa(const Name& owner, std::uint32_t ttl, const IpAddress& v6);

// Readers for what policy needs; nullopt when the record is not of that type
// or its data is malformed.
std::optional<IpAddress> address_of(const Record& record);  // A, AAAA
std::optional<Name> cname_target(const Record& record);     // CNAME
std::optional<Name> svcb_target(const Record& record);      // HTTPS, SVCB
// ipv4hint then ipv6hint addresses in SvcParam order; empty when none.
std::vector<IpAddress> svcb_hint_addresses(const Record& record);  // HTTPS, SVCB

}  // namespace tarndns::dns
