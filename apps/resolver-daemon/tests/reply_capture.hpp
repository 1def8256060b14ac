#pragma once
// Runs one reply of the handler to its end on a private io_context and
// gives back what it sent, decoded: for tests that look at replies.

#include <cstdint>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tarndns/dns/message.hpp"
#include "tarndns/server/server.hpp"

namespace tarndns::daemon {

// A response writer that keeps every message written to it.
class CaptureWriter final : public server::ResponseWriter {
 public:
  asio::awaitable<bool> write(std::span<const std::uint8_t> wire) override {
    wires.emplace_back(wire.begin(), wire.end());
    co_return true;
  }
  std::vector<std::vector<std::uint8_t>> wires;
};

// `reply(request, handle)` is an awaitable that must send exactly one response.
template <typename F>
dns::Message capture_reply(const dns::Message& message, server::Via via, F reply) {
  server::Request request{message, via, {}, 0};
  CaptureWriter writer;
  server::ResponseHandle handle(writer, request);
  asio::io_context io;
  auto done = asio::co_spawn(io, reply(request, handle), asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(writer.wires.size(), 1u);
  auto decoded = dns::decode_message(writer.wires.at(0));
  EXPECT_TRUE(decoded.has_value());
  return *decoded;
}

}  // namespace tarndns::daemon
