/*
 * Builds the one INFO line written per response: the transport, the client endpoint, the
 * question's name and type, and the rcode of the header that actually went out. The filter is
 * checked first, so when INFO is off for the target no strings are built.
 */
#include "response_log.hpp"

#include "tarndns/core/log.hpp"

namespace tarndns::server {

namespace log = core::log;

std::string_view via_name(Via via) noexcept { return via == Via::Udp ? "udp" : "tcp"; }

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  // IPv6 addresses are bracketed so that the port after the last colon is not read as part of the
  // address.
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  text += ':';
  text += std::to_string(port);
  return text;
}

void log_response(const Request& request, const dns::Header& sent) {
  if (!log::enabled(log::Level::Info, kLogTarget)) return;
  // A request with no question, such as a FORMERR built from a header alone, logs an empty name
  // and the type "-".
  const dns::Question* question = request.message.questions.empty() ? nullptr : &request.message.questions[0];
  log::emit(log::Level::Info, kLogTarget, "response",
            {log::display("transport", std::string(via_name(request.via))),
             log::display("client", endpoint_text(request.client_address, request.client_port)),
             log::text("name", question ? question->name.to_text() : std::string()),
             log::display("type", std::string(question ? question->type.mnemonic() : "-")),
             log::display("rcode", dns::rcode_name(sent.rcode))});
}

}  // namespace tarndns::server
