// Value syntax of the local record types: A, AAAA, CNAME, PTR, MX, SRV, TXT.

#include "localzone/record_value.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "localzone/parse_name.hpp"
#include "localzone/value_fields.hpp"
#include "tarndns/policy/localzone.hpp"

namespace tarndns::policy::detail {
namespace {

using Built = std::expected<dns::Record, std::string>;

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The whole value must be the address; inet_pton accepts nothing around it.
std::optional<dns::IpAddress> parse_ip(std::string_view value, bool v6) {
  const std::string text(value);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  dns::IpAddress addr;
  addr.v6 = v6;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), addr.bytes.data()) != 1) return std::nullopt;
  return addr;
}

// A DNS-layer refusal of data we already checked: report it as a problem
// with the value rather than answering with a broken record.
Built dns_refusal(std::expected<dns::Record, dns::DnsError> built) {
  if (built) return std::move(*built);
  return std::unexpected(std::move(built.error().message));
}

Built build_mx(const dns::Name& owner, std::uint32_t ttl, std::string_view value) {
  const auto fields = split_fields(value);
  if (fields.size() != 2) return std::unexpected(fmt::format("expected MX '<pref> <host>', got '{}'", value));
  const auto preference = parse_u16(fields[0]);
  if (!preference) return std::unexpected(std::string("invalid MX preference"));
  auto exchange = parse_name(fields[1]);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  return dns_refusal(dns::make_mx(owner, ttl, *preference, exchange->to_text()));
}

Built build_srv(const dns::Name& owner, std::uint32_t ttl, std::string_view value) {
  const auto fields = split_fields(value);
  if (fields.size() != 4)
    return std::unexpected(fmt::format("expected SRV '<prio> <weight> <port> <target>', got '{}'", value));
  const auto priority = parse_u16(fields[0]);
  const auto weight = parse_u16(fields[1]);
  const auto port = parse_u16(fields[2]);
  if (!priority || !weight || !port) return std::unexpected(std::string("invalid SRV numbers"));
  auto target = parse_name(fields[3]);
  if (!target) return std::unexpected(std::move(target.error()));
  return dns_refusal(dns::make_srv(owner, ttl, *priority, *weight, *port, target->to_text()));
}

}  // namespace

Built build_record(const dns::Name& owner, std::uint32_t ttl, std::string_view rtype,
                   std::string_view value) {
  const std::string type = upper_ascii(rtype);
  if (type == "A") {
    const auto addr = parse_ip(value, false);
    if (!addr) return std::unexpected(fmt::format("invalid IPv4 '{}'", value));
    return dns::make_a(owner, ttl, *addr);
  }
  if (type == "AAAA") {
    const auto addr = parse_ip(value, true);
    if (!addr) return std::unexpected(fmt::format("invalid IPv6 '{}'", value));
    return dns::make_aaaa(owner, ttl, *addr);
  }
  if (type == "CNAME" || type == "PTR") {
    auto target = parse_name(value);
    if (!target) return std::unexpected(std::move(target.error()));
    return dns_refusal(type == "CNAME" ? dns::make_cname(owner, ttl, target->to_text())
                                       : dns::make_ptr(owner, ttl, target->to_text()));
  }
  if (type == "MX") return build_mx(owner, ttl, value);
  if (type == "SRV") return build_srv(owner, ttl, value);
  // The whole value is the text; the DNS layer splits one longer than 255
  // bytes into several character-strings so that it still encodes.
  if (type == "TXT") return dns_refusal(dns::make_txt(owner, ttl, value));
  return std::unexpected(fmt::format("unsupported record type '{}'", type));
}

}  // namespace tarndns::policy::detail
