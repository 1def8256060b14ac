#include "serve.hpp"

#include <exception>

#include "response_log.hpp"
#include "tarndns/core/log.hpp"

namespace tarndns::server {

namespace log = core::log;

namespace {

dns::Message bare_response(const dns::Header& request, dns::Rcode rcode) {
  dns::Message response;
  response.header.id = request.id;
  response.header.qr = true;
  response.header.opcode = request.opcode;
  response.header.rd = request.rd;
  response.header.cd = request.cd;
  response.header.rcode = static_cast<std::uint16_t>(rcode);
  return response;
}

}  // namespace

asio::awaitable<void> serve_message(Server::State& state, std::span<const std::uint8_t> wire,
                                    Transport transport, const asio::ip::address& client_address,
                                    std::uint16_t client_port, ResponseHandle::Channel& channel) {
  auto decoded = dns::decode_message(wire);
  if (!decoded) {
    const dns::DecodeError& error = decoded.error();
    if (error.kind == dns::DecodeError::Kind::HeaderUnreadable) {
      // No client address here: this line passes the default filter.
      if (log::enabled(log::Level::Warn, kLogTarget))
        log::emit(log::Level::Warn, kLogTarget, "dropped message without a readable header",
                  {log::display("transport", std::string(transport_name(transport))),
                   log::display("bytes", std::to_string(wire.size()))});
      co_return;
    }
    // Answering a response would let two servers bounce errors at each
    // other forever (a spoofed source is enough to start it).
    if (error.header.qr) co_return;
    Request request{dns::Message{}, transport, client_address, client_port};
    request.message.header = error.header;
    ResponseHandle handle(channel, request);
    co_await handle.send(bare_response(error.header, dns::Rcode::FormErr));
    co_return;
  }

  Request request{std::move(*decoded), transport, client_address, client_port};
  ResponseHandle handle(channel, request);
  bool failed = false;
  try {
    co_await state.handler->handle_request(request, handle);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed && !handle.sent()) {
    dns::Message response = bare_response(request.message.header, dns::Rcode::ServFail);
    response.header.ra = true;
    response.questions = request.message.questions;
    co_await handle.send(std::move(response));
  }
}

}  // namespace tarndns::server
