// Raw bytes as they arrive from a client, over UDP or as a TCP stream, down
// the server's request path (admission, FORMERR, the daemon's handler with
// its real policy, group choice and answer check) to the encoded reply. The
// upstream groups are fakes that answer by the first label of the name (see
// FakeUpstream). Every query gets exactly one reply, which decodes, carries
// the query's id and opcode with QR set, and fits the client's size limit.
//
// Input: one control byte, then the payload.
//   bit 0  TCP: the payload is a stream of 2-byte-length frames (an
//          incomplete last frame is dropped, as when the client closes)
//   bit 1  UDP: the datagram was larger than the receive buffer
//   bit 2  query debugging on (names reach the log events)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tarndns-server/src/response.hpp"
#include "tarndns-server/src/serve.hpp"
#include "tarndns-server/src/state.hpp"
#include "tarndns/core/audit.hpp"
#include "tarndns/core/config.hpp"
#include "tarndns/core/log.hpp"
#include "tarndns/core/metrics.hpp"
#include "tarndns/daemon/handler.hpp"
#include "tarndns/daemon/runtime.hpp"
#include "tarndns/dns/big_endian.hpp"
#include "tarndns/forwarder/forwarder.hpp"
#include "tarndns/forwarder/health.hpp"

namespace {

using namespace tarndns;
using resolver::LookupError;
using resolver::LookupResult;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request_fuzz: %s\n", what);
  std::abort();
}

constexpr std::string_view kConfig = R"(
[[upstream]]
name = "main"
transport = "udp"
address = "127.0.0.1:5353"
[[upstream]]
name = "spare"
transport = "udp"
address = "127.0.0.1:5354"
group = "backup"
[[upstream]]
name = "office"
transport = "tcp"
address = "127.0.0.1:5355"
group = "corp"
[[routing.split]]
suffix = "corp.test"
group = "corp"
internal = true
[failure]
fallback_group = "backup"
allow_plaintext_upstreams = true
[policy]
block_domains = ["blocked.test", "*.ads.test", "tracker.example.com"]
allow_domains = ["ok.blocked.test"]
block_response = "zero_ip"
rebinding = "block_obvious"
rebinding_allow_suffixes = ["internal.test"]
[[local_zone]]
name = "home.arpa"
[[local_zone.record]]
name = "router"
rtype = "A"
value = "192.168.1.1"
[[local_zone.record]]
name = "files"
rtype = "CNAME"
value = "nas.home.arpa"
[[local_zone.record]]
name = "@"
rtype = "TXT"
value = "home"
[[local_zone]]
name = "lan.test"
authoritative = false
[[local_zone.record]]
name = "printer"
rtype = "AAAA"
value = "fd00::1"
)";

// An upstream group that answers at once, by the first label of the name:
// nx* NXDOMAIN, nodata* NODATA, servfail* SERVFAIL without SOA, fail* a
// protocol error, timeout* a timeout, throw* an exception, cloak* a CNAME
// to a blocked name, rebind* a loopback address, many* 60 addresses, big* a
// 4000-byte TXT; anything else an address of the asked family, or a CNAME.
class FakeUpstream final : public forwarder::UpstreamResolver {
 public:
  asio::awaitable<LookupResult> lookup(dns::Name name, dns::RType type) override {
    const auto labels = name.labels();
    const std::string_view first = labels.empty() ? std::string_view{} : labels.front();
    auto no_records = [](std::uint16_t rcode, bool soa) -> LookupResult {
      return std::unexpected(LookupError{LookupError::Kind::NoRecords, rcode, soa, {}});
    };
    if (first.starts_with("nx")) co_return no_records(3, true);
    if (first.starts_with("nodata")) co_return no_records(0, true);
    if (first.starts_with("servfail")) co_return no_records(2, false);
    if (first.starts_with("fail"))
      co_return std::unexpected(LookupError{LookupError::Kind::Protocol, 0, false, "bad answer"});
    if (first.starts_with("timeout"))
      co_return std::unexpected(LookupError{LookupError::Kind::Timeout, 0, false, {}});
    if (first.starts_with("throw")) throw std::runtime_error("upstream failure");
    std::vector<dns::Record> records;
    if (first.starts_with("cloak")) {
      records.push_back(*dns::make_cname(name, 60, "x.blocked.test"));
      records.push_back(*dns::make_a(*dns::Name::from_text("x.blocked.test"), 60, "192.0.2.7"));
    } else if (first.starts_with("rebind")) {
      records.push_back(*dns::make_a(name, 60, "127.0.0.1"));
    } else if (first.starts_with("many")) {
      for (int i = 0; i < 60; ++i) {
        dns::IpAddress a;
        a.bytes = {198, 51, 100, static_cast<std::uint8_t>(i)};
        records.push_back(dns::make_a(name, 60, a));
      }
    } else if (first.starts_with("big")) {
      records.push_back(*dns::make_txt(name, 60, std::string(4000, 'x')));
    } else if (type == dns::RType::A) {
      records.push_back(*dns::make_a(name, 60, "192.0.2.1"));
    } else if (type == dns::RType::AAAA) {
      records.push_back(*dns::make_aaaa(name, 60, "2001:db8::1"));
    } else {
      records.push_back(*dns::make_cname(name, 60, "target.example"));
    }
    co_return records;
  }
};

// Every event is built (so its fields are exercised) and then dropped.
class DiscardSink final : public core::log::Sink {
 public:
  bool enabled(core::log::Level, std::string_view) const noexcept override { return true; }
  void write(const core::log::Event&) noexcept override {}
};

class CaptureWriter final : public server::ResponseWriter {
 public:
  asio::awaitable<bool> write(std::span<const std::uint8_t> wire) override {
    wires.emplace_back(wire.begin(), wire.end());
    co_return true;
  }
  std::vector<std::vector<std::uint8_t>> wires;
};

struct Fixture {
  asio::io_context io;
  std::shared_ptr<server::Server::State> plain, debugging;

  Fixture() {
    core::log::set_sink(std::make_shared<DiscardSink>());
    auto config = core::Config::from_toml_str(kConfig);
    if (!config) fail("the fixed configuration is refused");
    // The real start-up assembly gives the policy; the groups are replaced
    // by fakes, so no query leaves the process.
    auto runtime = daemon::build_runtime_with(*config, true, io.get_executor());
    if (!runtime) fail("the fixed runtime cannot be built");
    auto fake = std::make_shared<FakeUpstream>();
    auto forwarder = forwarder::Forwarder::from_config(
        *config, [fake](const std::string&, std::vector<resolver::NameServer>,
                        const resolver::ResolverOptions&) { return fake; });
    if (!forwarder) fail("the fake forwarder cannot be built");
    auto shared = std::make_shared<const forwarder::Forwarder>(std::move(*forwarder));
    auto health = forwarder::HealthMonitor::create(shared, config->health, runtime->audit);
    auto metrics = std::make_shared<core::Metrics>();
    for (bool debug : {false, true}) {
      auto handler = std::make_shared<daemon::TarnHandler>(runtime->policy, shared, health, metrics, debug);
      (debug ? debugging : plain) = std::make_shared<server::Server::State>(io.get_executor(), handler);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void serve_one(Fixture& f, server::Server::State& state, std::span<const std::uint8_t> wire, server::Via via,
               bool cut) {
  const auto client = asio::ip::make_address("127.0.0.1");
  auto admitted = server::admit(state, wire, via, client, 40000, cut);
  if (!admitted) {
    // Only what has no header, or is a response, goes unanswered.
    const auto header = dns::decode_header(wire);
    if (header && !header->qr) fail("a query was dropped");
    return;
  }
  CaptureWriter writer;
  bool done = false;
  asio::co_spawn(f.io, server::serve_admitted(state, *admitted, writer), [&](std::exception_ptr e) {
    if (e) fail("serving threw");
    done = true;
  });
  f.io.restart();
  f.io.run();
  if (!done) fail("serving did not finish");
  if (writer.wires.size() != 1) fail("not exactly one reply");

  const auto& reply_wire = writer.wires.front();
  if (reply_wire.size() > server::client_size_limit(admitted->request))
    fail("reply above the client's limit");
  auto reply = dns::decode_message(reply_wire);
  if (!reply) fail("the reply does not decode");
  const dns::Header& asked = admitted->request.message.header;
  if (!reply->header.qr || reply->header.id != asked.id || reply->header.opcode != asked.opcode)
    fail("reply header does not answer the query");
  if (admitted->formerr && (reply->header.rcode & 0xF) != 1)
    fail("an undecodable query not answered FORMERR");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Fixture& f = fixture();
  const std::uint8_t control = data[0];
  server::Server::State& state = (control & 0x04) ? *f.debugging : *f.plain;
  std::span<const std::uint8_t> payload(data + 1, size - 1);

  if ((control & 0x01) == 0) {
    if (payload.size() > 65535) return 0;  // no datagram is larger
    serve_one(f, state, payload, server::Via::Udp, (control & 0x02) != 0);
    return 0;
  }
  while (payload.size() >= 2) {
    const std::size_t length = tarndns::dns::get16(payload.data());
    if (payload.size() - 2 < length) break;
    serve_one(f, state, payload.subspan(2, length), server::Via::Tcp, false);
    payload = payload.subspan(2 + length);
  }
  return 0;
}
