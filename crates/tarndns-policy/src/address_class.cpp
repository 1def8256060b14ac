// Address classes: which answer addresses point into the host, the local
// network or a cloud metadata service.

#include <array>
#include <cstdint>

#include "tarndns/policy/rebinding.hpp"

namespace tarndns::policy {
namespace {

using V4 = std::array<std::uint8_t, 4>;

constexpr std::array<V4, 3> kMetadataV4 = {{
    {169, 254, 169, 254},  // AWS, GCP, Azure and most others
    {169, 254, 170, 2},    // AWS ECS task metadata
    {100, 100, 100, 200},  // Alibaba Cloud
}};

// fd00:ec2::254, the AWS metadata service over IPv6.
constexpr std::array<std::uint8_t, 16> kMetadataV6 = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0,    0,
                                                      0,    0,    0,    0,    0, 0, 0x02, 0x54};

AddressClass classify_v4(const V4& a) noexcept {
  for (const V4& metadata : kMetadataV4)
    if (a == metadata) return AddressClass::Metadata;
  if (a == V4{0, 0, 0, 0}) return AddressClass::Unspecified;
  if (a[0] == 127) return AddressClass::Loopback;
  if (a[0] == 169 && a[1] == 254) return AddressClass::LinkLocal;
  if (a[0] == 10) return AddressClass::Private;
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return AddressClass::Private;  // 100.64.0.0/10 (CGNAT)
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return AddressClass::Private;  // 172.16.0.0/12
  if (a[0] == 192 && a[1] == 168) return AddressClass::Private;
  if ((a[0] & 0xf0) == 224) return AddressClass::Multicast;  // 224.0.0.0/4
  return AddressClass::Public;
}

bool all_zero(const std::uint8_t* bytes, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

AddressClass classify_v6(const std::array<std::uint8_t, 16>& a) noexcept {
  if (a == kMetadataV6) return AddressClass::Metadata;
  if (all_zero(a.data(), 15)) {
    if (a[15] == 0) return AddressClass::Unspecified;
    if (a[15] == 1) return AddressClass::Loopback;
  }
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return AddressClass::LinkLocal;  // fe80::/10
  if ((a[0] & 0xfe) == 0xfc) return AddressClass::Private;                    // fc00::/7
  if (a[0] == 0xff) return AddressClass::Multicast;                           // ff00::/8
  if (all_zero(a.data(), 10) && a[10] == 0xff && a[11] == 0xff)               // ::ffff:0:0/96
    return classify_v4(V4{a[12], a[13], a[14], a[15]});
  // Everything else, also the deprecated site-local fec0::/10 and the
  // IPv4-compatible ::/96 forms, counts as public.
  return AddressClass::Public;
}

}  // namespace

std::string_view address_class_text(AddressClass address_class) noexcept {
  switch (address_class) {
    case AddressClass::Public: return "public";
    case AddressClass::Private: return "private";
    case AddressClass::Loopback: return "loopback";
    case AddressClass::LinkLocal: return "link-local";
    case AddressClass::Metadata: return "metadata";
    case AddressClass::Unspecified: return "unspecified";
    case AddressClass::Multicast: return "multicast";
  }
  return "public";
}

AddressClass classify_ip(const dns::IpAddress& addr) noexcept {
  if (addr.v6) return classify_v6(addr.bytes);
  return classify_v4(V4{addr.bytes[0], addr.bytes[1], addr.bytes[2], addr.bytes[3]});
}

}  // namespace tarndns::policy
