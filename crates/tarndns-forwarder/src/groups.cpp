// Upstream groups from the configuration: name-server entries, summaries
// and the one resolver per group.

#include <map>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stub_resolver.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/resolver/trust_anchor.hpp"

namespace tarndns::forwarder {
namespace {

using core::Transport;
using resolver::Protocol;

// An IPv4 address is built from its octets and ignores the scope. Otherwise the 16 bytes are
// copied and the scope id attached. Bootstrap addresses of encrypted upstreams always get scope 0.
asio::ip::address to_asio(const core::IpAddr& ip, std::uint32_t scope_id = 0) {
  if (ip.is_v4()) return asio::ip::address_v4(ip.v4_octets());
  asio::ip::address_v6::bytes_type bytes;
  std::copy(ip.bytes.begin(), ip.bytes.end(), bytes.begin());
  return asio::ip::address_v6(bytes, scope_id);
}

// DoH gets 443 and any other transport gets 853. It is only reached for encrypted upstreams, so in
// practice that means DoT or DoQ.
std::uint16_t default_port(Transport t) noexcept { return t == Transport::Doh ? 443 : 853; }

// Anything that is neither DoH nor DoT maps to QUIC. `from_config` only calls this for transports
// other than UDP and TCP.
Protocol encrypted_protocol(Transport t) noexcept {
  switch (t) {
    case Transport::Doh: return Protocol::Https;
    case Transport::Dot: return Protocol::Tls;
    default: return Protocol::Quic;
  }
}

// The detail goes in as a one-element list.
core::TarnDnsError config_error(std::string detail) {
  return core::TarnDnsError(core::ErrorKind::ConfigInvalid, std::vector<std::string>{std::move(detail)});
}

// The resolver options every group shares, taken from the configuration.
resolver::ResolverOptions resolver_options(const core::Config& config) {
  resolver::ResolverOptions o;
  o.timeout = std::chrono::milliseconds(config.limits.query_timeout_ms);
  o.cache_size = config.limits.cache_size;
  // Only ValidateWhenPresent turns validation on; every other mode leaves it off and skips the
  // trust anchor below.
  o.validate_dnssec = config.dnssec.mode == core::DnssecMode::ValidateWhenPresent;
  o.attempts = 2;
  o.concurrency = 2;
  o.edns = true;
  o.recursion_desired = true;
  o.try_stream_after_datagram_error = true;
  return o;
}

}  // namespace

std::expected<Forwarder, core::TarnDnsError> Forwarder::from_config(const core::Config& config,
                                                                    asio::any_io_executor ex) {
  // The executor is captured by copy, and the group name is ignored: each group gets a stub
  // resolver built on the same executor.
  return from_config(config, [ex](const std::string&, std::vector<resolver::NameServer> servers,
                                  const resolver::ResolverOptions& options) {
    return make_stub_resolver(ex, std::move(servers), options);
  });
}

std::expected<Forwarder, core::TarnDnsError> Forwarder::from_config(const core::Config& config,
                                                                    const ResolverFactory& factory) {
  // `std::map` sorts groups by name, so groups are built in name order while upstreams inside a
  // group keep configuration order. The pointers refer into `config`, which only has to outlive
  // this call.
  std::map<std::string, std::vector<const core::UpstreamConfig*>> by_group;
  for (auto& u : config.upstream) by_group[u.group].push_back(&u);

  auto options = resolver_options(config);
  if (options.validate_dnssec) {
    // Read once, shared by every group; never read with validation off.
    auto anchor = resolver::load_trust_anchor(resolver::trust_anchor_path());
    // If the trust anchor cannot be loaded, the whole configuration fails and no group is built.
    if (!anchor) return std::unexpected(config_error(std::move(anchor.error())));
    options.trust_anchor = std::make_shared<const resolver::TrustAnchor>(std::move(*anchor));
  }
  Forwarder f;
  for (auto& [group_name, upstreams] : by_group) {
    std::vector<resolver::NameServer> servers;
    std::vector<UpstreamSummary> summaries;
    for (const auto* u : upstreams) {
      if (u->transport == Transport::Udp || u->transport == Transport::Tcp) {
        // The first upstream with no address ends the build; groups already made are dropped along
        // with `f`.
        if (!u->address)
          return std::unexpected(config_error(fmt::format("upstream '{}' missing address", u->name)));
        resolver::NameServer s;
        s.address = to_asio(u->address->ip, u->address->scope_id);
        s.port = u->address->port;  // the address's own port; `port` is not used
        s.protocol = u->transport == Transport::Udp ? Protocol::Udp : Protocol::Tcp;
        s.trust_negative = true;
        servers.push_back(s);
        if (u->transport == Transport::Udp) {
          // A UDP upstream therefore yields two name servers at the same address and port, UDP
          // then TCP, but only one summary.
          s.protocol = Protocol::Tcp;  // the same server over TCP, right after
          servers.push_back(s);
        }
        summaries.push_back({u->name, core::config_name(u->transport), false, u->address->to_string()});
      } else {
        if (!u->hostname)
          return std::unexpected(config_error(fmt::format("upstream '{}' missing hostname", u->name)));
        // When no port is set, the default applies and is also what the endpoint text shows, for
        // example "host:853" for DoT.
        std::uint16_t port = u->port.value_or(default_port(u->transport));
        // Each bootstrap IP becomes its own name server sharing the port and TLS name. An upstream
        // with no bootstrap IPs adds no server but still gets a summary.
        for (auto& ip : u->bootstrap_ips) {
          resolver::NameServer s;
          s.address = to_asio(ip);
          s.port = port;
          s.protocol = encrypted_protocol(u->transport);
          s.tls_name = *u->hostname;
          s.trust_negative = true;
          servers.push_back(std::move(s));
        }
        summaries.push_back(
            {u->name, core::config_name(u->transport), true, fmt::format("{}:{}", *u->hostname, port)});
      }
    }
    auto group = std::make_shared<Group>();
    group->name = group_name;
    // The factory is called once per group, after all that group's servers are collected.
    group->resolver = factory(group_name, std::move(servers), options);
    group->upstreams = std::move(summaries);
    f.groups.emplace(group_name, std::move(group));
  }
  f.default_group = config.routing.default_group;
  f.fallback_group = config.failure.fallback_group;
  f.dnssec_mode = config.dnssec.mode;
  return f;
}

nlohmann::json Forwarder::summary() const {
  auto groups_json = nlohmann::json::object();
  for (auto& [name, group] : groups) {
    auto list = nlohmann::json::array();
    for (auto& u : group->upstreams) {
      nlohmann::json entry;
      entry["name"] = u.name;
      // The transport is a string_view, so it is copied into a string for the JSON value.
      entry["transport"] = std::string(u.transport);
      entry["encrypted"] = u.encrypted;
      entry["endpoint"] = u.endpoint;
      list.push_back(std::move(entry));
    }
    groups_json[name] = std::move(list);
  }
  nlohmann::json out;
  out["default_group"] = default_group;
  out["dnssec_mode"] = std::string(core::display_name(dnssec_mode));
  // The fallback group is written as JSON null when none is configured.
  out["fallback_group"] = fallback_group ? nlohmann::json(*fallback_group) : nlohmann::json(nullptr);
  out["groups"] = std::move(groups_json);
  return out;
}

}  // namespace tarndns::forwarder
