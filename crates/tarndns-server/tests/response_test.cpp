// ResponseHandle against a stand-in writer: one send per request, cutting
// to the client's limit, and what a failed send reports.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tarndns/server/server.hpp"

namespace tarndns::server {
namespace {

// Keeps a copy of each written message and answers every write with `accept`, so a test can set it
// to false to make the write fail.
class RecordingWriter final : public ResponseWriter {
 public:
  asio::awaitable<bool> write(std::span<const std::uint8_t> wire) override {
    writes.emplace_back(wire.begin(), wire.end());
    co_return accept;
  }
  std::vector<std::vector<std::uint8_t>> writes;
  bool accept = true;
};

template <typename F>
auto run(F&& coroutine) {
  asio::io_context io;
  // With use_future, the coroutine's result or exception comes out of future.get once io.run has
  // drained the context.
  auto future = asio::co_spawn(io, std::forward<F>(coroutine), asio::use_future);
  io.run();
  return future.get();
}

// A query with id 77 for example.com A. A payload adds EDNS advertising it; without one, the
// request has no EDNS.
Request udp_request(std::optional<std::uint16_t> payload) {
  Request request;
  request.message.header.id = 77;
  request.message.questions.push_back(
      dns::Question{*dns::Name::from_text("example.com"), dns::RType(dns::RType::A), dns::rclass::IN});
  if (payload) request.message.edns = dns::Edns{*payload, 0, false, {}};
  return request;
}

// Echoes the header and question with `records` A records 10.0.0.i. EDNS is added only when the
// request had it.
dns::Message answer_with(const Request& request, int records) {
  dns::Message m;
  m.header = request.message.header;
  m.header.qr = true;
  m.questions = request.message.questions;
  for (int i = 0; i < records; ++i) {
    dns::IpAddress a;
    a.bytes = {10, 0, 0, static_cast<std::uint8_t>(i)};
    m.answers.push_back(dns::make_a(m.questions[0].name, 60, a));
  }
  if (request.message.edns) m.edns = dns::Edns{1232, 0, false, {}};
  return m;
}

TEST(ResponseHandle, SendsOnceAndReportsTheHeaderAsSent) {
  RecordingWriter writer;
  const Request request = udp_request(std::nullopt);
  ResponseHandle handle(writer, request);
  const auto [first, second] = run([&]() -> asio::awaitable<std::pair<ResponseInfo, ResponseInfo>> {
    // 100 A records do not fit the 512 bytes allowed without EDNS, so the first send is cut and
    // carries TC.
    auto a = co_await handle.send(answer_with(request, 100));
    // A second send on the same handle writes nothing, and its report comes back as ServFail with
    // id 0.
    auto b = co_await handle.send(answer_with(request, 1));
    co_return std::pair{a, b};
  });
  ASSERT_EQ(writer.writes.size(), 1u);  // the second send sent nothing
  EXPECT_LE(writer.writes[0].size(), 512u);
  EXPECT_EQ(first.header.id, 77);
  EXPECT_TRUE(first.header.tc);  // cut to 512 bytes
  EXPECT_EQ(second.header.rcode, static_cast<std::uint16_t>(dns::Rcode::ServFail));
  EXPECT_EQ(second.header.id, 0);
  EXPECT_TRUE(handle.sent());
}

TEST(ResponseHandle, FailedWriteReportsServfail) {
  RecordingWriter writer;
  writer.accept = false;
  // The answer fits the 1232-byte limit, leaving the refused write as the failure under test.
  const Request request = udp_request(1232);
  ResponseHandle handle(writer, request);
  const ResponseInfo info = run(handle.send(answer_with(request, 1)));
  EXPECT_EQ(info.header.rcode, static_cast<std::uint16_t>(dns::Rcode::ServFail));
  // The reported header has qr clear, unlike the answer that was handed to send.
  EXPECT_FALSE(info.header.qr);
}

TEST(ResponseHandle, UnencodableResponseIsReplacedByServfail) {
  RecordingWriter writer;
  const Request request = udp_request(std::nullopt);
  ResponseHandle handle(writer, request);
  dns::Message bad = answer_with(request, 1);
  bad.header.rcode = 16;  // BADVERS cannot be written without EDNS
  const ResponseInfo info = run(handle.send(std::move(bad)));
  EXPECT_EQ(info.header.rcode, static_cast<std::uint16_t>(dns::Rcode::ServFail));
  ASSERT_EQ(writer.writes.size(), 1u);
  // The written bytes are decoded to check that a ServFail went out instead of the bad message,
  // keeping id 77 and carrying no answers.
  const auto sent = dns::decode_message(writer.writes[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->header.id, 77);
  EXPECT_EQ(sent->header.rcode, static_cast<std::uint16_t>(dns::Rcode::ServFail));
  EXPECT_TRUE(sent->answers.empty());
}

}  // namespace
}  // namespace tarndns::server
