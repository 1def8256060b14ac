// One upstream query through a group's resolver, its outcome reduced to an
// `UpstreamAnswer` or a `TarnDnsError`.

#include <fmt/format.h>

#include "classify.hpp"
#include "tarndns/forwarder/forwarder.hpp"

namespace tarndns::forwarder {
namespace {

// The forwarder outlives the call, and so does the group; handing out a
// reference rather than a copy of its handle spares every thread a write
// to the same reference count.
std::expected<const Group*, core::TarnDnsError> find_group(const Forwarder& forwarder,
                                                           const std::optional<std::string>& group) {
  const std::string& wanted = group ? *group : forwarder.default_group;
  auto it = forwarder.groups.find(wanted);
  if (it == forwarder.groups.end())
    return std::unexpected(core::TarnDnsError(core::ErrorKind::ResolverUnavailable,
                                              fmt::format("no such resolver group '{}'", wanted)));
  return it->second.get();
}

}  // namespace

// Every query takes this one: it awaits the resolver itself, with no frame
// of its own in between.
asio::awaitable<ResolveResult> Forwarder::resolve(dns::Name name, std::optional<std::string> group,
                                                  dns::RType type) const {
  auto target = find_group(*this, group);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto result = co_await (*target)->resolver->lookup(std::move(name), type);
  if (result) co_return Records{std::move(*result)};
  co_return classify_lookup_error(result.error());
}

asio::awaitable<ResolveResult> Forwarder::resolve(std::string name, std::optional<std::string> group,
                                                  dns::RType type) const {
  auto target = find_group(*this, group);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Fully qualified, so no search list could ever apply.
  name.push_back('.');
  auto qname = dns::Name::from_text(name);
  if (!qname)
    co_return classify_lookup_error({resolver::LookupError::Kind::Protocol, 0, false, qname.error().message,
                                     resolver::FailureCause::BadQuery});
  co_return co_await resolve(std::move(*qname), std::move(group), type);
}

}  // namespace tarndns::forwarder
