#pragma once
// A resource record: owner, type, class, TTL and its data in uncompressed
// wire form. Data of up to kInlineData bytes (an A or AAAA address) is held
// in place and copied with the record; longer data is shared read-only
// between copies. Either way a copy writes nothing the original's other
// copies read, so threads copying one cached record never contend.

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
  static constexpr std::size_t kInlineData = 16;

  Record(Name owner, RType type, std::uint16_t rclass, std::uint32_t ttl, std::vector<std::uint8_t> rdata);
  Record(const Record& other);
  Record(Record&& other) noexcept;
  Record& operator=(const Record& other);
  Record& operator=(Record&& other) noexcept;
  ~Record();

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
  using Shared = std::shared_ptr<const std::vector<std::uint8_t>>;
  static constexpr std::uint8_t kSharedData = 0xff;  // `size_` when `data_.shared` is the live member

  void copy_data_from(const Record& other);
  void move_data_from(Record& other) noexcept;
  void drop_data() noexcept;

  std::uint32_t ttl_;
  std::uint8_t size_ = 0;  // inline data length, or kSharedData
  union Data {
    Data() noexcept : bytes{} {}
    ~Data() {}
    std::array<std::uint8_t, kInlineData> bytes;
    Shared shared;
  } data_;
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
