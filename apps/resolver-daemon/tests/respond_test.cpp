// The replies: header flags, EDNS record, block answers and the plain-DNS
// cut, checked on the wire the server layer would send. The skeleton and
// the cut on their own are tested in tarndns-dns (reply_test.cpp).

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarndns/core/metrics.hpp"
#include "tarndns/daemon/handler.hpp"
#include "reply_capture.hpp"

namespace tarndns::daemon {

// The handler's replies, reached directly.
struct ReplyAccess {
  // Each static forwards its arguments unchanged to the matching reply member of the handler and
  // hands back the awaitable without awaiting it, so the coroutine only runs once capture_reply
  // spawns it on its io_context.
  static asio::awaitable<server::ResponseInfo> with_code(const TarnHandler& h, const server::Request& r,
                                                         server::ResponseHandle& out, dns::Rcode rcode,
                                                         bool aa) {
    return h.respond_with_code(r, out, rcode, aa);
  }
  static asio::awaitable<server::ResponseInfo> blocked(const TarnHandler& h, const server::Request& r,
                                                       server::ResponseHandle& out, dns::RType type,
                                                       core::BlockResponse how) {
    return h.respond_blocked(r, out, type, how);
  }
  static asio::awaitable<server::ResponseInfo> with_records(const TarnHandler& h, const server::Request& r,
                                                            server::ResponseHandle& out,
                                                            std::span<const dns::Record> records, bool aa) {
    return h.respond_with_records(r, out, records, aa);
  }
};

namespace {

// The result of from_text is dereferenced unchecked, so only names that parse may be passed.
dns::Name name(std::string_view text) { return *dns::Name::from_text(text); }

// The id 0x4242 and the RD and CD bits are set here so the header test can see them echoed back;
// the EDNS record, if any, is moved in whole.
dns::Message query(std::string_view qname, std::uint16_t qtype,
                   std::optional<dns::Edns> edns = std::nullopt) {
  dns::Message m;
  m.header.id = 0x4242;
  m.header.rd = true;
  m.header.cd = true;
  m.questions.push_back({name(qname), dns::RType(qtype), dns::rclass::IN});
  m.edns = std::move(edns);
  return m;
}

// The caller picks the advertised payload size and the DO bit; the reply tests check that the size
// is clamped, DO is cleared and this option is dropped.
dns::Edns edns_with(std::uint16_t payload, bool dnssec_ok = false) {
  dns::Edns e;
  e.payload_size = payload;
  e.dnssec_ok = dnssec_ok;
  e.options.push_back({8, {0, 1, 24, 0, 192, 0, 2}});  // a client-subnet option, never echoed
  return e;
}

// Addresses are numbered from 1, so the nth record holds 192.0.2.n; the truncation test uses this
// to tell which records survived the cut. All records carry TTL 300.
std::vector<dns::Record> a_records(std::string_view owner, int count) {
  std::vector<dns::Record> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(*dns::make_a(name(owner), 300, fmt::format("192.0.2.{}", i + 1)));
  }
  return out;
}

class RespondTest : public ::testing::Test {
 protected:
  // Only the metrics object is real; the handler shares it with the fixture, so counters() sees
  // every count a reply makes. The other collaborators are null.
  RespondTest()
      : metrics_(std::make_shared<core::Metrics>()), handler_(nullptr, nullptr, nullptr, metrics_, false) {}

  // Runs one reply to completion and decodes what it sent.
  template <typename F>
  dns::Message run(const dns::Message& message, F reply) {
    // Over TCP the server layer itself cuts nothing.
    return capture_reply(message, server::Via::Tcp, std::move(reply));
  }

  // Each helper's lambda captures by reference, which holds because capture_reply runs the
  // io_context to completion before it returns.
  dns::Message code(const dns::Message& m, dns::Rcode rcode, bool aa = false) {
    return run(m, [&](const server::Request& r, server::ResponseHandle& h) {
      return ReplyAccess::with_code(handler_, r, h, rcode, aa);
    });
  }
  dns::Message blocked(const dns::Message& m, core::BlockResponse how) {
    return run(m, [&](const server::Request& r, server::ResponseHandle& h) {
      // The block reply is asked for the type of the request's first question, so a test controls
      // it only through the query it builds.
      return ReplyAccess::blocked(handler_, r, h, m.questions[0].type, how);
    });
  }
  dns::Message records(const dns::Message& m, const std::vector<dns::Record>& rs, bool aa = false) {
    return run(m, [&](const server::Request& r, server::ResponseHandle& h) {
      return ReplyAccess::with_records(handler_, r, h, rs, aa);
    });
  }

  // A JSON object keyed by counter name, such as "servfail" or "blocked".
  nlohmann::json counters() const { return metrics_->snapshot(); }

  std::shared_ptr<core::Metrics> metrics_;
  TarnHandler handler_;
};

// The mixed-case name shows that the question is copied as received and not lowercased. AA is
// passed in as true, RA is set, AD is clear and CD is echoed, and a request without EDNS gets no
// EDNS back.
TEST_F(RespondTest, HeaderRepeatsRequestAndSetsResponseFlags) {
  const auto r = code(query("Www.Example.COM", dns::RType::A), dns::Rcode::NXDomain, true);
  EXPECT_EQ(r.header.id, 0x4242);
  EXPECT_TRUE(r.header.qr);
  EXPECT_TRUE(r.header.aa);
  EXPECT_FALSE(r.header.tc);
  EXPECT_TRUE(r.header.rd);
  EXPECT_TRUE(r.header.ra);
  EXPECT_FALSE(r.header.ad);
  EXPECT_TRUE(r.header.cd);
  EXPECT_EQ(r.header.rcode, static_cast<std::uint16_t>(dns::Rcode::NXDomain));
  ASSERT_EQ(r.questions.size(), 1u);
  EXPECT_EQ(r.questions[0].name.to_text(), "Www.Example.COM.");  // case as received
  EXPECT_FALSE(r.edns.has_value());
  EXPECT_TRUE(r.answers.empty());
  EXPECT_TRUE(r.authority.empty());
}

TEST_F(RespondTest, EdnsResponseIsVersionZeroWithoutDoOrOptions) {
  // The pairs show a clamp: 4096 comes back as 1232, 0 is raised to 512, and 600 passes unchanged.
  // DO is asked for each time and is never set in the reply.
  for (auto [asked, given] : {std::pair<std::uint16_t, std::uint16_t>{4096, 1232}, {0, 512}, {600, 600}}) {
    const auto r = code(query("example.com", dns::RType::A, edns_with(asked, true)), dns::Rcode::ServFail);
    ASSERT_TRUE(r.edns.has_value());
    EXPECT_EQ(r.edns->payload_size, given);
    EXPECT_EQ(r.edns->version, 0);
    EXPECT_FALSE(r.edns->dnssec_ok);
    EXPECT_TRUE(r.edns->options.empty());
  }
}

// BADVERS is 16, which does not fit the 4-bit header field; the decoded rcode of 16 holds only
// because the upper bits travel in the OPT record. The reply still says version 0, although the
// request asked for version 1.
TEST_F(RespondTest, BadversTravelsInTheExtendedCode) {
  auto q = query("example.com", dns::RType::A, edns_with(1232));
  q.edns->version = 1;
  const auto r = code(q, dns::Rcode::BadVers);
  EXPECT_EQ(r.header.rcode, 16);
  ASSERT_TRUE(r.edns.has_value());
  EXPECT_EQ(r.edns->version, 0);
}

// Each of the five codes is sent once. Only the first four have outcome counters that move.
TEST_F(RespondTest, CodesCountTheirOutcomeCounters) {
  code(query("a.example", dns::RType::A), dns::Rcode::ServFail);
  code(query("a.example", dns::RType::A), dns::Rcode::NXDomain);
  code(query("a.example", dns::RType::A), dns::Rcode::NotImp);
  code(query("a.example", dns::RType::A), dns::Rcode::Refused);
  code(query("a.example", dns::RType::A), dns::Rcode::FormErr);
  const auto c = counters();
  EXPECT_EQ(c["servfail"], 1);
  EXPECT_EQ(c["nxdomain"], 1);
  EXPECT_EQ(c["notimp"], 1);
  EXPECT_EQ(c["refused"], 1);
  EXPECT_EQ(c["malformed"], 0);  // FORMERR counts nothing here
}

TEST_F(RespondTest, BlockResponsesAnswerAndCountAsConfigured) {
  struct Case {
    core::BlockResponse how;
    std::uint16_t qtype;
    std::uint16_t rcode;
    std::vector<std::string> data;
  };
  // The rcodes are numeric: 3 is NXDOMAIN, 5 is REFUSED, 0 is NOERROR. ZeroIp answers with an
  // all-zero address of the asked type, and for a type with no address form (MX) it gives NOERROR
  // with no answer at all.
  const Case cases[] = {
      {core::BlockResponse::Nxdomain, dns::RType::A, 3, {}},
      {core::BlockResponse::Refused, dns::RType::A, 5, {}},
      {core::BlockResponse::Empty, dns::RType::A, 0, {}},
      {core::BlockResponse::Empty, dns::RType::AAAA, 0, {}},
      {core::BlockResponse::ZeroIp, dns::RType::A, 0, {"0.0.0.0"}},
      {core::BlockResponse::ZeroIp, dns::RType::AAAA, 0, {"::"}},
      {core::BlockResponse::ZeroIp, dns::RType::MX, 0, {}},
  };
  for (const auto& c : cases) {
    // The owner name is mixed case, so the check on each answer's owner proves the answer keeps
    // the name's case as received. Each answer is expected to carry TTL 60.
    const auto r = blocked(query("Ads.Example", c.qtype), c.how);
    EXPECT_EQ(r.header.rcode, c.rcode);
    EXPECT_FALSE(r.header.aa);
    ASSERT_EQ(r.answers.size(), c.data.size());
    for (std::size_t i = 0; i < c.data.size(); ++i) {
      EXPECT_EQ(r.answers[i].rdata_text(), c.data[i]);
      EXPECT_EQ(r.answers[i].ttl(), 60u);
      EXPECT_EQ(r.answers[i].type().value, c.qtype);
      EXPECT_EQ(r.answers[i].owner().to_text(), "Ads.Example.");
    }
  }
  const auto totals = counters();
  // "blocked" counts every case, while an NXDOMAIN or REFUSED block response also counts once
  // under its outcome counter.
  EXPECT_EQ(totals["blocked"], std::size(cases));
  EXPECT_EQ(totals["nxdomain"], 1);
  EXPECT_EQ(totals["refused"], 1);
}

// A records reply counts nothing: the loop checks that every counter in the snapshot is still
// zero.
TEST_F(RespondTest, RecordsAreSentNoerrorAndNeverCounted) {
  const auto r = records(query("example.com", dns::RType::A), a_records("example.com", 2), true);
  EXPECT_EQ(r.header.rcode, 0);
  EXPECT_TRUE(r.header.aa);
  EXPECT_EQ(r.answers.size(), 2u);
  const auto c = counters();
  for (const auto& [key, value] : c.items()) EXPECT_EQ(value, 0) << key;
}

// Thirty records are sent over TCP, where the server layer cuts nothing, so TC and the 18 kept
// records come from the handler's own cut. The kept records are the first 18 in order, ending at
// 192.0.2.18.
TEST_F(RespondTest, TruncatedAnswerCarriesTcOverEitherTransport) {
  const auto r = records(query("example.com", dns::RType::A), a_records("example.com", 30));
  EXPECT_TRUE(r.header.tc);
  EXPECT_EQ(r.answers.size(), 18u);
  EXPECT_EQ(r.answers.back().rdata_text(), "192.0.2.18");
}

}  // namespace
}  // namespace tarndns::daemon
