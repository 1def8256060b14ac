// UdpSender's choice of way out, seen from a client socket on 127.0.0.1:
// what a serving batch holds leaves when its scope closes, what comes later
// waits for the deferred flush, and anything else goes at once. Loopback
// delivers a sent datagram before the send returns, so "nothing yet" is a
// plain non-blocking read.

#include "udp_sender.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <asio/io_context.hpp>

namespace tarndns::server {
namespace {

class UdpSenderTest : public ::testing::Test {
 protected:
  UdpSenderTest() : client(io, endpoint(0)) {}

  static asio::ip::udp::endpoint endpoint(std::uint16_t port) {
    return {asio::ip::make_address("127.0.0.1"), port};
  }

  std::shared_ptr<UdpSender> make_sender() {
    return std::make_shared<UdpSender>(asio::ip::udp::socket(io, endpoint(0)), io.get_executor());
  }

  // Every datagram queued at the client now, as text.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buffer[2048];
    while (true) {
      const ssize_t n = ::recv(client.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) return out;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

  static std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  asio::io_context io;
  asio::ip::udp::socket client;
};

TEST_F(UdpSenderTest, ServingBatchLeavesWhenItsScopeCloses) {
  auto sender = make_sender();
  const auto peer = client.local_endpoint();
  {
    UdpSender::Serving serving(*sender);
    {
      UdpSender::Serving nested(*sender);  // adds nothing: the outer scope flushes
      EXPECT_TRUE(sender->send(bytes("one"), peer));
    }
    EXPECT_TRUE(sender->send(bytes("two"), peer));
    EXPECT_TRUE(received().empty());
  }
  EXPECT_EQ(received(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(io.poll(), 0u);  // nothing was left for a late flush
}

TEST_F(UdpSenderTest, LateResponsesGatherUntilTheDeferredFlush) {
  auto sender = make_sender();
  const auto peer = client.local_endpoint();
  // More than one batch holds: the full one leaves at once, the rest waits.
  for (std::size_t i = 0; i < kBatchSize + 3; ++i) EXPECT_TRUE(sender->send(bytes(std::to_string(i)), peer));
  EXPECT_EQ(received().size(), kBatchSize);
  io.poll();
  const auto rest = received();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest.back(), std::to_string(kBatchSize + 2));
}

TEST_F(UdpSenderTest, ServingOfAnotherSocketSendsAtOnce) {
  auto sender = make_sender();
  auto other = make_sender();
  UdpSender::Serving serving(*other);
  EXPECT_TRUE(sender->send(bytes("alone"), client.local_endpoint()));
  EXPECT_EQ(received(), (std::vector<std::string>{"alone"}));
  EXPECT_EQ(io.poll(), 0u);
}

TEST_F(UdpSenderTest, QueuedLateBatchKeepsTheSocketOpen) {
  auto sender = make_sender();
  EXPECT_TRUE(sender->send(bytes("late"), client.local_endpoint()));
  sender.reset();  // the deferred flush still holds the sender and its socket
  io.poll();
  EXPECT_EQ(received(), (std::vector<std::string>{"late"}));
}

}  // namespace
}  // namespace tarndns::server
