// The real stub resolver behind the forwarder's resolver interface.

#include "stub_resolver.hpp"

namespace tarndns::forwarder {
namespace {

// Adapts a `resolver::Resolver`, owned by value, to the `UpstreamResolver` interface so that a
// group can hold it.
class StubResolver final : public UpstreamResolver {
 public:
  StubResolver(asio::any_io_executor ex, std::vector<resolver::NameServer> servers,
               resolver::ResolverOptions options)
      : resolver_(std::move(ex), std::move(servers), std::move(options)) {}

  // Hands back the resolver's own awaitable, adding no coroutine frame of its own.
  asio::awaitable<resolver::LookupResult> lookup(dns::Name name, dns::RType type) override {
    return resolver_.lookup(std::move(name), type);
  }

 private:
  resolver::Resolver resolver_;
};

}  // namespace

// The class lives in an unnamed namespace, so this factory is the only way to get one, typed as
// the interface.
std::shared_ptr<UpstreamResolver> make_stub_resolver(asio::any_io_executor ex,
                                                     std::vector<resolver::NameServer> servers,
                                                     resolver::ResolverOptions options) {
  return std::make_shared<StubResolver>(std::move(ex), std::move(servers), std::move(options));
}

}  // namespace tarndns::forwarder
