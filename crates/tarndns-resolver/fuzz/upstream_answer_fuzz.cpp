// Raw upstream answers for a known question, through the public lookup:
// fake transports hand the resolver the bytes of the input, so matching,
// truncation (TC, then TCP), negative answers, DNSSEC presence checks and
// the cache all see hostile answers. What a lookup returns must encode, and
// a cache hit must give back exactly what the lookup returned.
//
// Input: one control byte, then answers, each a 2-byte length and its bytes,
// handed out one per exchange in order. A zero length is a refused
// connection; when the answers run out, exchanges time out at once.
//   bits 0-2  the question (see kQuestions)
//   bit 3     validate DNSSEC
//   bit 4     keep the answer's own id (else it is set to the query's)
//   bit 5     negative answers of the server are not final
//   bit 6     add a TCP server behind the UDP one
//   bit 7     cache off

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tarndns/dns/big_endian.hpp"
#include "tarndns/dns/message.hpp"
#include "tarndns/resolver/resolver.hpp"

namespace {

using namespace tarndns;
using resolver::ChannelError;
using resolver::LookupResult;
using resolver::Wire;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "upstream_answer_fuzz: %s\n", what);
  std::abort();
}

struct Question {
  std::string_view name;
  std::uint16_t type;
};
constexpr std::array<Question, 8> kQuestions = {{
    {"example.com.", dns::RType::A},
    {"www.example.com.", dns::RType::AAAA},
    {"example.com.", dns::RType::MX},
    {"example.com.", dns::RType::TXT},
    {"nx.example.com.", dns::RType::A},
    {"example.com.", dns::RType::NS},
    {"_sip._tcp.example.com.", dns::RType::SRV},
    {"example.com.", dns::RType::HTTPS},
}};

// The answers of one input, shared by every fake transport of the resolver.
struct Script {
  std::span<const std::uint8_t> rest;
  bool keep_id = false;
  unsigned exchanges = 0;

  std::expected<Wire, ChannelError> next(const Wire& query) {
    ++exchanges;
    if (rest.size() < 2) return std::unexpected(ChannelError{ChannelError::Kind::Timeout, ""});
    const std::size_t length = std::min<std::size_t>(tarndns::dns::get16(rest.data()), rest.size() - 2);
    Wire answer(rest.begin() + 2, rest.begin() + 2 + static_cast<std::ptrdiff_t>(length));
    rest = rest.subspan(2 + length);
    if (length == 0) return std::unexpected(ChannelError{ChannelError::Kind::Other, "connection refused"});
    if (!keep_id && answer.size() >= 2 && query.size() >= 2) {
      answer[0] = query[0];
      answer[1] = query[1];
    }
    return answer;
  }
};

class ScriptedChannel final : public resolver::Channel {
 public:
  explicit ScriptedChannel(Script& script) : script_(script) {}
  asio::awaitable<std::expected<Wire, ChannelError>> exchange(Wire query,
                                                              resolver::Clock::time_point) override {
    co_return script_.next(query);
  }
  void close() override {}

 private:
  Script& script_;
};

LookupResult run_lookup(asio::io_context& io, resolver::Resolver& r, const dns::Name& name, dns::RType type) {
  std::optional<LookupResult> out;
  asio::co_spawn(io, r.lookup(name, type), [&](std::exception_ptr e, LookupResult result) {
    if (e) fail("lookup threw");
    out = std::move(result);
  });
  io.restart();
  io.run();
  if (!out) fail("lookup did not finish");
  return std::move(*out);
}

bool same_records(const std::vector<dns::Record>& a, const std::vector<dns::Record>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].owner() == b[i].owner()) || !(a[i].type() == b[i].type()) || a[i].ttl() != b[i].ttl() ||
        !std::ranges::equal(a[i].rdata(), b[i].rdata()))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const Question& q = kQuestions[control & 0x07];
  const dns::Name name = *dns::Name::from_text(q.name);
  const dns::RType type(q.type);

  Script script{std::span(data + 1, size - 1), (control & 0x10) != 0};
  resolver::ResolverOptions options;
  options.validate_dnssec = (control & 0x08) != 0;
  options.cache_size = (control & 0x80) ? 0 : 16;
  const auto fixed = resolver::Clock::now();
  options.now = [fixed] { return fixed; };

  std::vector<resolver::NameServer> servers;
  servers.push_back(
      {asio::ip::make_address("127.0.0.1"), 53, resolver::Protocol::Udp, "", (control & 0x20) == 0});
  if (control & 0x40)
    servers.push_back({asio::ip::make_address("127.0.0.1"), 54, resolver::Protocol::Tcp, "", true});

  asio::io_context io;
  resolver::Resolver r(io.get_executor(), servers, options,
                       [&script](asio::any_io_executor, const resolver::NameServer&) {
                         return std::make_shared<ScriptedChannel>(script);
                       });

  const LookupResult first = run_lookup(io, r, name, type);
  if (first) {
    dns::Message reply;
    reply.header.qr = true;
    reply.questions.push_back({name, type, dns::rclass::IN});
    reply.answers = *first;
    if (!dns::encode_message(reply)) fail("returned records cannot be encoded");
  } else if (first.error().kind == resolver::LookupError::Kind::NoRecords) {
    if (first.error().rcode > 0xFFF) fail("response code out of range");
  }

  const unsigned asked = script.exchanges;
  const LookupResult second = run_lookup(io, r, name, type);
  if (script.exchanges == asked) {
    // Answered from the cache.
    if (options.cache_size == 0) fail("answered without asking while the cache is off");
    if (first.has_value() != second.has_value()) fail("cache hit differs in kind from the lookup");
    if (first && !same_records(*first, *second)) fail("cache hit gives other records");
    if (!first && first.error().rcode != second.error().rcode)
      fail("cached negative answer has another code");
  }
  return 0;
}
