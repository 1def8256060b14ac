/*
 * Builds a per-server OpenSSL client context that requires TLS 1.2 or later, verifies peers
 * against the system trust store, may demand one ALPN protocol and keeps the newest session the
 * server hands out. connect() opens TCP under a capped deadline, binds a fresh SSL to the
 * non-blocking socket and drives the handshake by waiting on socket readiness whenever OpenSSL
 * asks for it. It then returns a Stream owning both. Stream's read and write loop the same way,
 * and ssl_failure turns every other outcome into an Asio error code. The one kept session is
 * shared across connections under the context's mutex.
 */
#include "tls_client.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tarndns/core/log.hpp"

namespace tarndns::resolver::tls {
namespace {

namespace log = core::log;
constexpr std::string_view kTarget = "tarndns_resolver";

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// OpenSSL calls this when the server hands out a session (for TLS 1.3 after
// the handshake); the context keeps the newest one for the next connection.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  // make() stored the context's own address as the SSL_CTX app data; the destructor resets it to
  // null, so a callback after that keeps nothing and returns 0.
  auto* self = static_cast<ClientContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self == nullptr) return 0;
  self->keep_session(session);
  // Returning 1 tells OpenSSL the callback took over its reference to the session, which
  // keep_session frees when a newer one replaces it.
  return 1;
}

// Maps a verification result to a short fixed word; any result not listed falls to badcertificate.
std::string_view verify_word(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT: return "unknownissuer";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "notvalidforname";
    case X509_V_ERR_CERT_HAS_EXPIRED: return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "notvalidyet";
    case X509_V_ERR_CERT_REVOKED: return "revoked";
    default: return "badcertificate";
  }
}

// Chooses between IP and host-name verification in connect(): any text make_address parses, IPv4
// or IPv6, counts as a literal.
bool is_ip_literal(const std::string& name) {
  asio::error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

// What a failed SSL_* call of `ssl` (returning `ret`) means as an error code,
// as Asio's own TLS stream would have reported it; an empty code while the
// call only waits for the socket (`wait` says which way).
asio::error_code ssl_failure(SSL* ssl, int ret, asio::socket_base::wait_type& wait) {
  // SSL_get_error must be read right after the failing call; callers clear the error queue and
  // errno first so stale entries do not decide the outcome.
  const int reason = SSL_get_error(ssl, ret);
  switch (reason) {
    // A want is not a failure: the empty code sends the caller to wait for readiness in the
    // direction written to wait, then call again.
    case SSL_ERROR_WANT_READ: wait = asio::socket_base::wait_read; return {};
    case SSL_ERROR_WANT_WRITE: wait = asio::socket_base::wait_write; return {};
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      const unsigned long queued = ERR_get_error();
      if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
      // With nothing queued, a set errno is the socket's own error; with neither, the peer closed
      // TCP without close_notify, reported as truncation.
      if (errno != 0) return {errno, asio::system_category()};
      return asio::ssl::error::stream_truncated;
    }
    default: {
      const unsigned long queued = ERR_get_error();
      // An unexpected EOF reported through the queue also counts as truncation, matching the
      // SYSCALL case above.
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
      if (queued == 0) return asio::ssl::error::unspecified_system_error;
      return {static_cast<int>(queued), asio::error::get_ssl_category()};
    }
  }
}

ChannelError handshake_error(SSL* ssl, const asio::error_code& ec, const NameServer& server) {
  // A failed certificate check names a more specific cause than the transport error, so it is
  // looked at first.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return {ChannelError::Kind::Protocol, verify_failure_text(verify), FailureCause::TlsCertificate};
  return {ChannelError::Kind::Protocol,
          fmt::format("tls handshake with {} failed: {}", endpoint_text(server), ec.message()),
          FailureCause::TlsHandshake};
}

}  // namespace

std::string verify_failure_text(long verify_result) {
  return fmt::format("certificate verify failed: {} ({})", X509_verify_cert_error_string(verify_result),
                     verify_word(verify_result));
}

Stream::Stream(asio::ip::tcp::socket socket, SSL* ssl) noexcept : socket_(std::move(socket)), ssl_(ssl) {}

// socket_ is destroyed after this body runs, so its descriptor is still open while SSL_free
// releases the BIO.
Stream::~Stream() { SSL_free(ssl_); }  // the socket is its own (the BIO does not close it)

void Stream::close_keeping_session() noexcept {
  // No close_notify is sent. Closing the socket cancels pending async_waits, and the read and
  // write loops then see is_open false.
  SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  asio::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<Stream::IoResult> Stream::read_some(asio::mutable_buffer into) {
  // SSL_read takes an int length, so a larger buffer is offered only INT_MAX bytes per call.
  const int room = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
  for (;;) {
    // Closed meanwhile (a wait may have completed just before): its
    // descriptor number may already be another socket's.
    if (!socket_.is_open()) co_return IoResult{asio::error::operation_aborted, 0};
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, into.data(), room);
    // A positive count is returned at once; zero or a negative result goes through ssl_failure to
    // tell a want from an error.
    if (n > 0) co_return IoResult{asio::error_code{}, static_cast<std::size_t>(n)};
    asio::socket_base::wait_type wait{};
    if (auto ec = ssl_failure(ssl_, n, wait)) co_return IoResult{ec, 0};
    // Waits only for readiness, then loops to call SSL_read again; a read may also ask for write
    // readiness, which wait carries.
    auto [ec] = co_await socket_.async_wait(wait, use_tuple);
    if (ec) co_return IoResult{ec, 0};
  }
}

asio::awaitable<Stream::IoResult> Stream::write(asio::const_buffer bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!socket_.is_open()) co_return IoResult{asio::error::operation_aborted, done};  // as in read_some
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX));
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, static_cast<const std::uint8_t*>(bytes.data()) + done, chunk, &written) == 1) {
      // done advances by what SSL_write_ex reports; for example, a 70000-byte message written in
      // one call ends the loop with done = 70000.
      done += written;
      continue;
    }
    asio::socket_base::wait_type wait{};
    // On an error, done tells the caller how many bytes already went out.
    if (auto ec = ssl_failure(ssl_, 0, wait)) co_return IoResult{ec, done};
    // Asked again with the same bytes once the socket is ready.
    auto [ec] = co_await socket_.async_wait(wait, use_tuple);
    if (ec) co_return IoResult{ec, done};
  }
  co_return IoResult{asio::error_code{}, done};
}

ClientContext::ClientContext(std::string alpn)
    : ctx_(asio::ssl::context::tls_client), alpn_(std::move(alpn)) {}

ClientContext::~ClientContext() {
  // Cleared first, so a new-session callback arriving during teardown finds null and keeps nothing
  // instead of reaching this object.
  SSL_CTX_set_app_data(ctx_.native_handle(), nullptr);
  if (session_ != nullptr) SSL_SESSION_free(session_);
}

std::expected<std::shared_ptr<ClientContext>, ChannelError> ClientContext::make(std::string alpn) {
  // The constructor is private, so make() is the only way in; it uses new because make_shared
  // cannot reach a private constructor.
  std::shared_ptr<ClientContext> self(new ClientContext(std::move(alpn)));
  SSL_CTX* ctx = self->ctx_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return std::unexpected(ChannelError{ChannelError::Kind::Other, "tls: cannot require TLS 1.2"});
  // The system trust store; SSL_CERT_FILE / SSL_CERT_DIR override it.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    return std::unexpected(ChannelError{ChannelError::Kind::Other, "tls: cannot load the trust store"});
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Client caching without OpenSSL's internal store: sessions reach the context only through
  // on_new_session, and it keeps one at a time.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  SSL_CTX_set_app_data(ctx, self.get());
  if (!self->alpn_.empty()) {
    std::string wire;
    // ALPN wire form is a length byte followed by the name; for example, "h2" becomes the three
    // bytes 2, 'h', '2'.
    wire.push_back(static_cast<char>(self->alpn_.size()));
    wire += self->alpn_;
    // SSL_CTX_set_alpn_protos returns 0 on success, unlike the other calls here, which return 1.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return std::unexpected(ChannelError{ChannelError::Kind::Other, "tls: cannot set ALPN"});
  }
  return self;
}

void ClientContext::offer_session(SSL* ssl) {
  std::lock_guard lock(mutex_);
  // SSL_set_session takes its own reference, so session_ can be replaced later while a connection
  // still uses the old one.
  if (session_ != nullptr) SSL_set_session(ssl, session_);
}

void ClientContext::keep_session(SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  if (session_ != nullptr) SSL_SESSION_free(session_);
  session_ = session;
}

asio::awaitable<std::expected<std::unique_ptr<Stream>, ChannelError>> connect(asio::any_io_executor ex,
                                                                              ClientContext& context,
                                                                              const NameServer& server,
                                                                              Clock::time_point deadline) {
  using Kind = ChannelError::Kind;
  // Without a name no certificate can be matched, so the connection is refused before any socket
  // is opened.
  if (server.tls_name.empty())
    co_return std::unexpected(ChannelError{Kind::Protocol,
                                           "tls: no server name to check the certificate against",
                                           FailureCause::TlsCertificate});

  asio::ip::tcp::socket socket(ex);
  // Each connection gets a fresh SSL from the shared context, inheriting its verify settings, ALPN
  // list and new-session callback.
  SSL* ssl = SSL_new(context.ssl().native_handle());
  if (ssl == nullptr) co_return std::unexpected(ChannelError{Kind::Other, "tls: cannot make a connection"});
  // Freed on every way out, until the connection made takes it.
  std::unique_ptr<SSL, decltype(&SSL_free)> owned(ssl, SSL_free);
  const std::string& name = server.tls_name;
  if (is_ip_literal(name)) {
    // An IP literal is checked against the certificate's IP address entries and gets no SNI, which
    // carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      co_return std::unexpected(ChannelError{Kind::Other, "tls: cannot set the address to verify"});
  } else {
    // SNI asks the server for the matching certificate; set1_host makes verification require that
    // name.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
      co_return std::unexpected(ChannelError{Kind::Other, "tls: cannot set the server name"});
    // A wildcard must cover a whole label, so a partial pattern such as ab* in the first label
    // does not match.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  context.offer_session(ssl);

  asio::steady_timer timer(ex);
  // The same timer also bounds the handshake below, so the cap covers connect and handshake
  // together.
  timer.expires_at(std::min(deadline, Clock::now() + kConnectTimeout));
  const asio::ip::tcp::endpoint endpoint(server.address, server.port);

  auto connected = co_await (socket.async_connect(endpoint, use_tuple) || timer.async_wait(use_tuple));
  if (connected.index() == 1) co_return std::unexpected(connect_timeout(server));
  if (auto [ec] = std::get<0>(connected); ec) co_return std::unexpected(connect_failure(ec, server));
  asio::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // OpenSSL works the socket itself; reading ahead takes every record that
  // has come in one read.
  asio::error_code mode;
  // Non-blocking mode lets SSL calls return a want instead of blocking the executor's thread.
  socket.non_blocking(true, mode);
  if (mode || SSL_set_fd(ssl, socket.native_handle()) != 1)
    co_return std::unexpected(ChannelError{Kind::Other, "tls: cannot attach the connection"});
  SSL_set_read_ahead(ssl, 1);
  // Without this mode, OpenSSL requires the exact same buffer address when a write is retried
  // after a want.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl);

  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int done = SSL_do_handshake(ssl);
    if (done == 1) break;
    asio::socket_base::wait_type wait{};
    asio::error_code ec = ssl_failure(ssl, done, wait);
    if (!ec) {
      // The handshake only gets what the connect left of the same deadline.
      auto waited = co_await (socket.async_wait(wait, use_tuple) || timer.async_wait(use_tuple));
      if (waited.index() == 1)
        co_return std::unexpected(
            ChannelError{Kind::Timeout, fmt::format("tls handshake with {} timed out", endpoint_text(server)),
                         FailureCause::Timeout});
      // Unwraps the socket branch's one-element tuple: a wait error goes to handshake_error, a
      // clean wait retries the handshake.
      ec = std::get<0>(std::get<0>(waited));
      if (!ec) continue;
    }
    auto error = handshake_error(ssl, ec, server);
    if (log::enabled(log::Level::Debug, kTarget))
      log::emit(log::Level::Debug, kTarget, "tls handshake failed",
                {log::display("server", endpoint_text(server)), log::text("error", error.text)});
    co_return std::unexpected(std::move(error));
  }

  if (!context.alpn().empty()) {
    const unsigned char* chosen = nullptr;
    unsigned chosen_len = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &chosen_len);
    // When no protocol was agreed, chosen is empty and differs from the required one, so a server
    // ignoring ALPN is refused.
    if (std::string_view(reinterpret_cast<const char*>(chosen), chosen_len) != context.alpn())
      co_return std::unexpected(
          ChannelError{Kind::Protocol,
                       fmt::format("tls handshake with {}: server did not agree to ALPN \"{}\"",
                                   endpoint_text(server), context.alpn()),
                       FailureCause::Alpn});
  }
  if (log::enabled(log::Level::Debug, kTarget))
    log::emit(log::Level::Debug, kTarget, "tls connection established",
              {log::display("server", endpoint_text(server)), log::display("version", SSL_get_version(ssl)),
               log::display("resumed", SSL_session_reused(ssl) == 1 ? "true" : "false")});
  // release() hands the SSL to Stream, whose destructor frees it; every earlier return left that
  // to owned.
  co_return std::make_unique<Stream>(std::move(socket), owned.release());
}

}  // namespace tarndns::resolver::tls
