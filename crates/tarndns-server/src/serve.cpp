#include "serve.hpp"

#include <exception>

#include "response_log.hpp"
#include "tarndns/dns/reply.hpp"
#include "tarndns/core/log.hpp"

namespace tarndns::server {

namespace log = core::log;

namespace {

std::optional<Admitted> formerr_for(const dns::Header& header, Via via,
                                    const asio::ip::address& client_address, std::uint16_t client_port) {
  // Answering a response would let two servers bounce errors at each other
  // forever (a spoofed source address is enough to start it).
  if (header.qr) return std::nullopt;
  Admitted admitted{Request{dns::Message{}, via, client_address, client_port}, true};
  admitted.request.message.header = header;
  return admitted;
}

}  // namespace

std::optional<Admitted> admit(Server::State& state, std::span<const std::uint8_t> wire, Via via,
                              const asio::ip::address& client_address, std::uint16_t client_port, bool cut) {
  if (cut) {
    // Whatever decodes from the part received is not what the client sent.
    if (auto header = dns::decode_header(wire)) return formerr_for(*header, via, client_address, client_port);
  }
  auto decoded = dns::decode_message(wire);
  if (decoded) {
    // A response arriving over UDP is never answered: replying to it (even
    // with NOTIMP, which is itself a response) lets one spoofed datagram set
    // two servers, or one server and itself, bouncing messages forever.
    // Over TCP the peer opened the connection, so the handler decides.
    if (decoded->header.qr && via == Via::Udp) return std::nullopt;
    return Admitted{Request{std::move(*decoded), via, client_address, client_port}, false};
  }
  const dns::DecodeError& error = decoded.error();
  if (error.kind == dns::DecodeError::Kind::HeaderUnreadable) {
    // No client address here: this line passes the default filter. Anyone
    // can send such datagrams by the thousand, so the line is rate-limited.
    if (log::enabled(log::Level::Warn, kLogTarget)) {
      auto& limit = via == Via::Udp ? state.unreadable_udp : state.unreadable_tcp;
      if (const auto suppressed = limit.admit())
        log::emit(log::Level::Warn, kLogTarget, "dropped message without a readable header",
                  {log::display("transport", std::string(via_name(via))),
                   log::display("bytes", std::to_string(wire.size())),
                   log::display("suppressed", std::to_string(*suppressed))});
    }
    return std::nullopt;
  }
  return formerr_for(error.header, via, client_address, client_port);
}

asio::awaitable<void> serve_admitted(Server::State& state, const Admitted& admitted, ResponseWriter& writer) {
  const Request& request = admitted.request;
  ResponseHandle handle(writer, request);
  if (admitted.formerr) {
    // Only the header was read: no question to repeat, no EDNS to answer.
    co_await handle.send(dns::reply_to(request.message, dns::Rcode::FormErr, {.recursion_available = false}));
    co_return;
  }
  bool failed = false;
  try {
    co_await state.handler->handle_request(request, handle);
  } catch (...) {
    failed = true;
  }
  if (failed && !handle.sent()) {
    // The layer's own SERVFAIL repeats the question but carries no EDNS record.
    co_await handle.send(dns::reply_to(request.message, dns::Rcode::ServFail, {.edns = false}));
  }
}

}  // namespace tarndns::server
