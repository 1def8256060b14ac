// One upstream query through a group's resolver, its outcome reduced to an
// `UpstreamAnswer` or a `TarnDnsError`.

#include <fmt/format.h>

#include "tarndns/forwarder/forwarder.hpp"

namespace tarndns::forwarder {

asio::awaitable<ResolveResult> Forwarder::resolve(std::string name, std::optional<std::string> group,
                                                  dns::RType type) const {
  const std::string& wanted = group ? *group : default_group;
  auto it = groups.find(wanted);
  if (it == groups.end())
    co_return std::unexpected(
        core::TarnDnsError(core::ErrorKind::ResolverUnavailable, fmt::format("no such resolver group '{}'", wanted)));
  // The forwarder outlives the call, and so does the group; copying its
  // handle would make every thread write the same reference count.
  const Group& target = *it->second;

  // Fully qualified, so no search list could ever apply.
  name.push_back('.');
  auto qname = dns::Name::from_text(name);
  if (!qname)
    co_return classify_lookup_error({resolver::LookupError::Kind::Protocol, 0, false, qname.error().message});

  auto result = co_await target.resolver->lookup(std::move(*qname), type);
  if (result) co_return Records{std::move(*result)};
  co_return classify_lookup_error(result.error());
}

}  // namespace tarndns::forwarder
