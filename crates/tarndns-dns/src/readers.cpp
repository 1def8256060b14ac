// Readers of the record data that policy looks at.

#include <algorithm>

#include "tarndns/dns/record.hpp"
#include "wire.hpp"

namespace tarndns::dns {

namespace {

// SVCB and HTTPS share one data layout, so every reader below treats them alike.
bool is_svcb(const Record& record) { return record.type() == RType::SVCB || record.type() == RType::HTTPS; }

// Length of the SVCB priority and target name, or 0 when malformed.
std::size_t svcb_head_length(std::span<const std::uint8_t> data) {
  // Three bytes is the least that holds the two-byte priority plus the root name. The name after
  // it must be uncompressed, so priority 1 with target "." gives 2 + 1 = 3.
  if (data.size() < 3) return 0;
  const std::size_t name = wire::uncompressed_name_length(data.subspan(2));
  return name == 0 ? 0 : 2 + name;
}

}  // namespace

std::optional<IpAddress> address_of(const Record& record) {
  const auto data = record.rdata();
  IpAddress address;
  // The data length must match the address width exactly, so a truncated or padded A or AAAA
  // record gives no address.
  if (record.type() == RType::A && data.size() == 4) {
    std::copy(data.begin(), data.end(), address.bytes.begin());
    return address;
  }
  if (record.type() == RType::AAAA && data.size() == 16) {
    address.v6 = true;
    std::copy(data.begin(), data.end(), address.bytes.begin());
    return address;
  }
  return std::nullopt;
}

std::optional<Name> cname_target(const Record& record) {
  if (record.type() != RType::CNAME) return std::nullopt;
  // The whole data must be one uncompressed name, so trailing bytes or a compressed target give
  // nullopt.
  auto name = Name::from_wire(record.rdata());
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::optional<Name> svcb_target(const Record& record) {
  if (!is_svcb(record)) return std::nullopt;
  const auto data = record.rdata();
  const std::size_t head = svcb_head_length(data);
  if (head == 0) return std::nullopt;
  // The subspan covers the target name exactly, which satisfies `from_wire`'s exact-length check.
  auto name = Name::from_wire(data.subspan(2, head - 2));
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::vector<IpAddress> svcb_hint_addresses(const Record& record) {
  std::vector<IpAddress> out;
  if (!is_svcb(record)) return out;
  const auto data = record.rdata();
  std::size_t pos = svcb_head_length(data);
  if (pos == 0) return out;
  constexpr std::uint16_t kIpv4Hint = 4, kIpv6Hint = 6;
  // Parameters in the order the record holds them; a malformed tail ends
  // the walk, keeping the addresses read before it.
  while (data.size() - pos >= 4) {
    const std::uint16_t key = get16(&data[pos]);
    const std::size_t length = get16(&data[pos + 2]);
    pos += 4;
    if (data.size() - pos < length) break;
    // Key 4 carries IPv4 hints and key 6 carries IPv6 hints. Other keys are skipped by their
    // length.
    const std::size_t width = key == kIpv4Hint ? 4 : key == kIpv6Hint ? 16 : 0;
    if (width != 0) {
      // Only whole addresses are read, so an IPv4 hint of length 6 yields one address and the last
      // 2 bytes are ignored.
      for (std::size_t at = pos; at + width <= pos + length; at += width) {
        IpAddress address;
        address.v6 = width == 16;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), width, address.bytes.begin());
        out.push_back(address);
      }
    }
    pos += length;
  }
  return out;
}

}  // namespace tarndns::dns
