#pragma once
// Upstream groups built from the configuration, one stub resolver each, and
// the one way the daemon asks upstream resolvers: `Forwarder::resolve`,
// which reduces every outcome to an `UpstreamAnswer` or a `TarnDnsError`.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tarndns/core/config.hpp"
#include "tarndns/core/error.hpp"
#include "tarndns/dns/name.hpp"
#include "tarndns/dns/record.hpp"
#include "tarndns/dns/rtype.hpp"
#include "tarndns/resolver/resolver.hpp"

namespace tarndns::forwarder {

class HealthMonitor;

// ---- answers ----------------------------------------------------------------

struct Records {
  // In the resolver's order; a CNAME chain keeps its CNAME records.
  std::vector<dns::Record> records;
};
struct NxDomain {};
struct NoData {};
using UpstreamAnswer = std::variant<Records, NxDomain, NoData>;

using ResolveResult = std::expected<UpstreamAnswer, core::TarnDnsError>;

// ---- the resolver a group uses ------------------------------------------------

// What a group needs from its stub resolver. The daemon gets the real one
// (`resolver::Resolver`) through `from_config`; tests hand in fakes.
class UpstreamResolver {
 public:
  virtual ~UpstreamResolver() = default;
  virtual asio::awaitable<resolver::LookupResult> lookup(dns::Name name, dns::RType type) = 0;
};

// Makes one group's resolver from its name-server entries (in configuration
// order) and the resolver options.
using ResolverFactory = std::function<std::shared_ptr<UpstreamResolver>(
    const std::string& group, std::vector<resolver::NameServer> servers,
    const resolver::ResolverOptions& options)>;

// ---- groups ------------------------------------------------------------------

struct UpstreamSummary {
  std::string name;
  std::string_view transport;  // "doh", "dot", "doq", "udp", "tcp"
  bool encrypted = false;
  // Plain: the socket address; encrypted: "{hostname}:{port}".
  std::string endpoint;
};

struct Group {
  std::string name;
  std::shared_ptr<UpstreamResolver> resolver;
  std::vector<UpstreamSummary> upstreams;  // configuration order
};

class Forwarder {
 public:
  std::string default_group;
  std::optional<std::string> fallback_group;
  std::map<std::string, std::shared_ptr<const Group>, std::less<>> groups;
  core::DnssecMode dnssec_mode = core::DnssecMode::Disabled;

  // Builds every group's real resolver on `ex`. Fails only with
  // `ConfigInvalid` ["upstream '{}' missing address"] or ["... missing hostname"].
  static std::expected<Forwarder, core::TarnDnsError> from_config(const core::Config& config,
                                                                  asio::any_io_executor ex);
  // The same, with the group resolvers made by `factory`.
  static std::expected<Forwarder, core::TarnDnsError> from_config(const core::Config& config,
                                                                  const ResolverFactory& factory);

  // {"default_group", "dnssec_mode", "fallback_group", "groups": {name: [upstreams]}}
  nlohmann::json summary() const;

  // The group to ask and whether the fallback group replaced an unhealthy
  // default: the candidate is `route` or the default group; a split route
  // (`from_split`) never fails over; otherwise an unhealthy candidate gives
  // way to the fallback group when there is one and `health` says it is
  // healthy. Counts and logs nothing; the caller counts the failover.
  std::pair<std::string, bool> select_group(const std::optional<std::string>& route, bool from_split,
                                            const HealthMonitor& health) const;

  // One query of class IN for `name`, exactly as given (its letter case
  // goes on the wire), to `group` (the default group when absent). The
  // forwarder must outlive the operation; abandoning it drops the lookup.
  asio::awaitable<ResolveResult> resolve(dns::Name name, std::optional<std::string> group,
                                         dns::RType type) const;
  // The same for a name in text form, made fully qualified first; a text
  // that is no domain name fails as a protocol error, and nothing is asked.
  asio::awaitable<ResolveResult> resolve(std::string name, std::optional<std::string> group,
                                         dns::RType type) const;
};

}  // namespace tarndns::forwarder
