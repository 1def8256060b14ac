/*
 * Runs one DNS-over-QUIC client connection whose owner moves datagrams and time in and out, with
 * every outcome reported through `Events::on_answer`. `Trust::load` builds the GnuTLS root
 * credentials, and `make` ties a TLS 1.3 session (ALPN "doq", name check) to an ngtcp2 client
 * connection whose `Callbacks` reach the `Connection` through `user_data`. Submitted queries wait
 * in `queued_` as length-prefixed frames until the handshake is done and stream credit allows;
 * `open_queued` then moves them into `streams_`, keyed by stream id. `flush` writes each stream's
 * bytes with FIN, `recv_stream_data` gathers the answer, and `finish_stream` reports it. Every
 * fatal path ends in `fail`, which sets `over_` and reports each query still pending, after which
 * `receive`, `on_expiry` and `flush` return false.
 */
#include "quic_connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "endpoint.hpp"
#include "tarndns/core/log.hpp"
#include "tarndns/dns/framing.hpp"

namespace tarndns::resolver::quic {
namespace {

using Kind = ChannelError::Kind;
namespace log = core::log;
// Log target shared by every debug event of this file.
constexpr std::string_view kTarget = "tarndns_resolver";

// Application error codes of DNS over QUIC.
constexpr std::uint64_t kDoqNoError = 0x0;
// Sent when a stream's answer outgrows `kMaxStreamIn`.
constexpr std::uint64_t kDoqProtocolError = 0x2;
// Sent when `abandon` resets a stream the caller gave up on.
constexpr std::uint64_t kDoqRequestCancelled = 0x3;

// The 2-byte length prefix plus the largest length it can announce; a stream buffer never holds
// more, and data beyond it fails the query as oversized.
constexpr std::size_t kMaxStreamIn = 2 + 65535;
// TLS 1.3 only, the listed AEAD ciphers and groups, and no middlebox compatibility mode, which
// QUIC's use of TLS 1.3 does without.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";
// Used when SSL_CERT_FILE is unset or empty.
constexpr char kDefaultCaFile[] = "/etc/ssl/certs/ca-certificates.crt";

// Backs connection ids, reset tokens and ngtcp2's random callback; the status of `gnutls_rnd` is
// discarded.
void random_bytes(std::uint8_t* dest, std::size_t len) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

}  // namespace

// The short word comes from the first flag that matches in this order, so a status with both
// EXPIRED and UNEXPECTED_OWNER yields "notvalidforname"; no listed flag leaves "badcertificate".
std::string verify_status_text(unsigned status) {
  std::string_view word = "badcertificate";
  if (status & GNUTLS_CERT_SIGNER_NOT_FOUND)
    word = "unknownissuer";
  else if (status & GNUTLS_CERT_UNEXPECTED_OWNER)
    word = "notvalidforname";
  else if (status & GNUTLS_CERT_EXPIRED)
    word = "expired";
  else if (status & GNUTLS_CERT_NOT_ACTIVATED)
    word = "notvalidyet";
  else if (status & GNUTLS_CERT_REVOKED)
    word = "revoked";
  gnutls_datum_t out{};
  std::string reason = "the certificate is not trusted";
  // GnuTLS's printed text replaces the default reason only when printing succeeds; trailing
  // spaces, dots and NULs are trimmed so the parenthesised word follows directly.
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
    reason.assign(reinterpret_cast<const char*>(out.data), out.size);
    // The printed buffer belongs to GnuTLS and is freed after being copied.
    gnutls_free(out.data);
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.' || reason.back() == '\0'))
      reason.pop_back();
  }
  return fmt::format("certificate verify failed: {} ({})", reason, word);
}

// Nanoseconds of the steady clock, the unit ngtcp2 timestamps use; only comparisons with `expiry`
// and differences mean anything.
Timestamp now_ts() {
  return static_cast<Timestamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
}

// The constructor is private, so the object is built with `new` rather than `make_shared`.
std::expected<std::shared_ptr<Trust>, ChannelError> Trust::load() {
  std::shared_ptr<Trust> trust(new Trust());
  if (gnutls_certificate_allocate_credentials(&trust->cred_) != GNUTLS_E_SUCCESS)
    return std::unexpected(ChannelError{Kind::Other, "tls: cannot allocate credentials"});
  const char* env = std::getenv("SSL_CERT_FILE");
  const std::string file = env != nullptr && *env != '\0' ? env : kDefaultCaFile;
  // The call returns the number of certificates loaded; zero, a file without any, is refused like
  // an error.
  const int n = gnutls_certificate_set_x509_trust_file(trust->cred_, file.c_str(), GNUTLS_X509_FMT_PEM);
  if (n <= 0)
    return std::unexpected(
        ChannelError{Kind::Other, fmt::format("tls: no trusted certificates in {}", file)});
  return trust;
}

// `cred_` stays null only when allocation failed in `load`.
Trust::~Trust() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// Heap-allocated so the address given to `gnutls_session_set_ptr` stays fixed for the connection's
// life.
struct Connection::ConnRef {
  ngtcp2_crypto_conn_ref ref;
};

struct Connection::Callbacks {
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  // Lets the ngtcp2 crypto helpers find the connection from the GnuTLS session.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  // Connection ids and their stateless reset tokens are random; ngtcp2 chooses `cidlen`.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // Runs inside `ngtcp2_conn_read_pkt`; on an ALPN mismatch `error_` is set and the failure return
  // makes `receive` call `handshake_failure`, which finds that text and reports it.
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    Connection& c = self(user_data);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(c.tls_, &alpn) != 0 ||
        std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != "doq") {
      c.error_ = {Kind::Protocol,
                  fmt::format("tls handshake with {}: server did not agree to ALPN \"doq\"", c.endpoint_),
                  FailureCause::Alpn};
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c.handshake_done_ = true;
    if (log::enabled(log::Level::Debug, kTarget))
      log::emit(log::Level::Debug, kTarget, "quic connection established",
                {log::display("server", c.endpoint_)});
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    Connection& c = self(user_data);
    // Flow-control credit is returned for every byte, also on unknown or answered streams, so
    // dropped data does not shrink the windows.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    auto it = c.streams_.find(id);
    // Data for a stream already answered (oversized or abandoned) or no longer known is discarded.
    if (it == c.streams_.end() || it->second.answered) return 0;
    Stream& s = it->second;
    // With 65537 bytes held, one more byte exceeds the limit; marking the stream answered keeps
    // `stream_close` from reporting it a second time.
    if (s.in.size() + len > kMaxStreamIn) {
      c.events_.on_answer(s.token, std::unexpected(ChannelError{
                                       Kind::Protocol, fmt::format("oversized answer from {}", c.endpoint_),
                                       FailureCause::MalformedAnswer}));
      s.answered = true;
      ngtcp2_conn_shutdown_stream(conn, id, kDoqProtocolError);
      return 0;
    }
    s.in.insert(s.in.end(), data, data + len);
    // FIN means the server has sent everything, so the buffer is judged whole now.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c.finish_stream(id, s);
    return 0;
  }

  static int acked(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void*) { return 0; }

  // Reports a failure only for a stream not yet answered; outside `fail`, this is the only place
  // entries leave `streams_`.
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t app_error,
                          void* user_data, void*) {
    Connection& c = self(user_data);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    if (!it->second.answered) {
      // Tells a reset carrying an application error code from a plain close.
      const bool coded = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
      c.events_.on_answer(
          it->second.token,
          std::unexpected(
              ChannelError{Kind::Protocol,
                           coded ? fmt::format("stream reset by {} (error code {}) before a complete answer",
                                               c.endpoint_, app_error)
                                 : fmt::format("stream closed by {} before a complete answer", c.endpoint_),
                           FailureCause::StreamReset}));
    }
    c.streams_.erase(it);
    return 0;
  }

  // Called when the server grants more bidirectional streams, so waiting queries can get one.
  static int extend_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).open_queued();
    return 0;
  }
};

Connection::Connection(const NameServer& server, std::shared_ptr<Trust> trust, Events& events)
    : server_(server), endpoint_(endpoint_text(server)), trust_(std::move(trust)), events_(events) {}

// `conn_` is deleted first, as it holds `tls_` as its native handle.
Connection::~Connection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

std::expected<std::unique_ptr<Connection>, ChannelError> Connection::make(
    const NameServer& server, std::shared_ptr<Trust> trust, const sockaddr* local, socklen_t local_len,
    const sockaddr* remote, socklen_t remote_len, Events& events) {
  auto fail = [](std::string text) { return std::unexpected(ChannelError{Kind::Other, std::move(text)}); };
  // Without a name the certificate cannot be checked, so the connection is refused before anything
  // is allocated.
  if (server.tls_name.empty())
    return std::unexpected(ChannelError{Kind::Protocol,
                                        "tls: no server name to check the certificate against",
                                        FailureCause::TlsCertificate});
  // `local_len` and `remote_len` must fit `sockaddr_storage`. On any early return below, the
  // destructor frees what was already created.
  std::unique_ptr<Connection> c(new Connection(server, std::move(trust), events));
  std::memcpy(&c->local_, local, local_len);
  std::memcpy(&c->remote_, remote, remote_len);
  c->local_len_ = local_len;
  c->remote_len_ = remote_len;

  // TLS session.
  if (gnutls_init(&c->tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return fail("tls: cannot create a session");
  if (gnutls_priority_set_direct(c->tls_, kPriority, nullptr) != 0) return fail("tls: cannot set priorities");
  if (ngtcp2_crypto_gnutls_configure_client_session(c->tls_) != 0) return fail("tls: cannot prepare QUIC");
  c->conn_ref_ = std::make_unique<ConnRef>();
  c->conn_ref_->ref.get_conn = Callbacks::get_conn;
  // `user_data` is the raw Connection pointer; the object stays in place inside its `unique_ptr`.
  c->conn_ref_->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls_, &c->conn_ref_->ref);
  if (gnutls_credentials_set(c->tls_, GNUTLS_CRD_CERTIFICATE, c->trust_->credentials()) != 0)
    return fail("tls: cannot set credentials");
  // Mandatory ALPN fails the handshake when the server selects none; `handshake_completed` also
  // checks that the choice is "doq".
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("doq")), 3};
  if (gnutls_alpn_set_protocols(c->tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0)
    return fail("tls: cannot set ALPN");
  // SNI is sent only when `tls_name` does not parse as an IP address; an address literal is still
  // checked against the certificate.
  asio::error_code ec;
  (void)asio::ip::make_address(server.tls_name, ec);
  if (ec &&
      gnutls_server_name_set(c->tls_, GNUTLS_NAME_DNS, server.tls_name.data(), server.tls_name.size()) != 0)
    return fail("tls: cannot set the server name");
  // Certificate checked against the trusted roots and the server name during the handshake.
  gnutls_session_set_verify_cert(c->tls_, server.tls_name.c_str(), 0);

  // QUIC connection.
  ngtcp2_callbacks cb{};
  // Stock ngtcp2 crypto callbacks; only the handshake, stream, id and random callbacks are this
  // class's own.
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked;
  cb.stream_close = Callbacks::stream_close;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.extend_max_local_streams_bidi = Callbacks::extend_streams;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::new_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  // A random 16-byte destination id and an 8-byte source id.
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 16;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = 8;
  random_bytes(scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // `kConnectTimeout` bounds the handshake; `on_expiry` reports running past it as
  // `Kind::Timeout`.
  settings.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kConnectTimeout).count();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The server may open no streams; every stream is a client-opened bidirectional one.
  params.initial_max_streams_uni = 0;
  params.initial_max_streams_bidi = 0;
  // A 128 KiB stream window exceeds `kMaxStreamIn` (65537), so one full answer fits without
  // further stream credit; the connection window is 1 MiB.
  params.initial_max_stream_data_bidi_local = 128 * 1024;
  params.initial_max_data = 1024 * 1024;
  // Idle past 30 s, `on_expiry` sees NGTCP2_ERR_IDLE_CLOSE.
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;

  // The path points into `local_` and `remote_`, which live as long as the connection.
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->local_);
  path.local.addrlen = c->local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_);
  path.remote.addrlen = c->remote_len_;

  if (ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                             nullptr, c.get()) != 0)
    return fail("quic: cannot create the connection");
  // No packet is written here; the first `flush` produces the Initial.
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
  return c;
}

// The frame is the 2-byte prefix plus the query; before the handshake finishes it only waits in
// `queued_`.
void Connection::submit(std::uint64_t token, Wire query) {
  Wire framed;
  framed.reserve(query.size() + 2);
  dns::append_framed(framed, query);  // the channel takes no query over the limit
  queued_.emplace_back(token, std::move(framed));
  if (handshake_done_) open_queued();
}

// Queued entries for `token` are dropped with no `on_answer`; open streams are reset and marked
// answered, so neither later data nor `stream_close` reports them.
void Connection::abandon(std::uint64_t token) {
  std::erase_if(queued_, [&](const auto& q) { return q.first == token; });
  for (auto& [id, s] : streams_) {
    if (s.token == token && !s.answered) {
      s.answered = true;
      ngtcp2_conn_shutdown_stream(conn_, id, kDoqRequestCancelled);
    }
  }
}

// Opens streams in queue order until ngtcp2 refuses for lack of credit: with five queued and
// credit for three, three get streams and two wait for `extend_streams`. Nothing opens once the
// connection is over.
void Connection::open_queued() {
  if (over_) return;
  std::size_t opened = 0;
  for (; opened < queued_.size(); ++opened) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;  // no stream credit yet
    Stream s;
    s.token = queued_[opened].first;
    s.out = std::move(queued_[opened].second);
    streams_.emplace(id, std::move(s));
  }
  queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(opened));
}

// A whole message is copied out as the answer. Otherwise the text compares the bytes held after
// the prefix with the announced length: 5 held against a prefix of 12 reports the mismatch, while
// matching counts, or fewer than 2 bytes (both 0), report a message too short.
void Connection::finish_stream(std::int64_t, Stream& s) {
  s.answered = true;
  if (auto message = dns::unframe_whole(s.in)) {
    events_.on_answer(s.token, Wire(message->begin(), message->end()));
    return;
  }
  const std::size_t declared = s.in.size() >= 2 ? dns::announced_length(s.in) : 0;
  const std::size_t held = s.in.size() < 2 ? 0 : s.in.size() - 2;
  events_.on_answer(
      s.token,
      std::unexpected(ChannelError{
          Kind::Protocol,
          held != declared ? fmt::format("malformed answer from {}: stream holds {} bytes, the length "
                                         "prefix says {}",
                                         endpoint_, held, declared)
                           : fmt::format("malformed answer from {}: {} bytes, shorter than a DNS header",
                                         endpoint_, declared),
          FailureCause::MalformedAnswer}));
}

// Runs at most once. Both containers are moved out and cleared before any callback, so an
// `on_answer` that calls `submit` or `abandon` finds empty state.
void Connection::fail(ChannelError error) {
  if (over_) return;
  over_ = true;
  error_ = std::move(error);
  if (log::enabled(log::Level::Debug, kTarget))
    log::emit(log::Level::Debug, kTarget, "quic connection ended",
              {log::display("server", endpoint_), log::text("reason", error_.text)});
  // Every query still open learns the connection's end.
  auto streams = std::move(streams_);
  streams_.clear();
  auto queued = std::move(queued_);
  queued_.clear();
  for (auto& [id, s] : streams)
    if (!s.answered) events_.on_answer(s.token, std::unexpected(error_));
  for (auto& [token, q] : queued) events_.on_answer(token, std::unexpected(error_));
}

// Picks the cause in order: an error a callback stored (ALPN), then a failed certificate check,
// then GnuTLS's TLS error, else ngtcp2's error text.
void Connection::handshake_failure(int liberr) {
  if (!error_.text.empty() && !handshake_done_) {  // set by a callback (ALPN)
    fail(error_);
    return;
  }
  const unsigned status = gnutls_session_get_verify_cert_status(tls_);
  if (status != 0) {
    fail({Kind::Protocol, verify_status_text(status), FailureCause::TlsCertificate});
    return;
  }
  const int tls_error = ngtcp2_conn_get_tls_error(conn_);
  fail({Kind::Protocol,
        fmt::format("tls handshake with {} failed: {}", endpoint_,
                    tls_error != 0 ? gnutls_strerror(tls_error) : ngtcp2_strerror(liberr)),
        FailureCause::TlsHandshake});
}

// The path is rebuilt from the stored addresses on every datagram. Success may have completed the
// handshake or raised stream credit, so queued queries are tried again.
bool Connection::receive(std::span<const std::uint8_t> datagram, Timestamp now) {
  if (over_) return false;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
  path.local.addrlen = local_len_;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
  path.remote.addrlen = remote_len_;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), now);
  if (rv == 0) {
    open_queued();
    return true;
  }
  // Draining means the server closed the connection.
  if (rv == NGTCP2_ERR_DRAINING) {
    fail({Kind::Other, fmt::format("connection closed by {}", endpoint_), FailureCause::ConnectionClosed});
  } else if (!handshake_done_) {
    handshake_failure(rv);
  } else {
    fail({Kind::Protocol, fmt::format("QUIC error from {}: {}", endpoint_, ngtcp2_strerror(rv)),
          FailureCause::TransportProtocol});
  }
  return false;
}

// Lets ngtcp2 handle due retransmissions and timers; the caller should flush after a true return.
bool Connection::on_expiry(Timestamp now) {
  if (over_) return false;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return true;
  if (rv == NGTCP2_ERR_IDLE_CLOSE)
    fail({Kind::Other, fmt::format("connection to {} closed while idle", endpoint_),
          FailureCause::ConnectionClosed});
  else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    fail({Kind::Timeout, fmt::format("QUIC handshake with {} timed out", endpoint_), FailureCause::Timeout});
  else
    fail({Kind::Other, fmt::format("QUIC error with {}: {}", endpoint_, ngtcp2_strerror(rv))});
  return false;
}

// Once over, the owner's timer never comes due.
Timestamp Connection::expiry() const { return over_ ? UINT64_MAX : ngtcp2_conn_get_expiry(conn_); }

// Fills packets repeatedly, each carrying data of the next stream with unsent bytes; at most 4096
// rounds run per call, and unsent data waits for a later flush.
bool Connection::flush(std::vector<Wire>& out, Timestamp now) {
  if (over_) return false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::int64_t> pending;
  for (auto& [id, s] : streams_)
    if (s.sent < s.out.size()) pending.push_back(id);
  std::size_t next = 0;
  // The buffer is twice the largest UDP payload; each packet is capped by the smaller of it and
  // the path's limit.
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2];
  const std::size_t max_size = std::min(sizeof buf, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  for (int rounds = 0; rounds < 4096; ++rounds) {
    Stream* s = nullptr;
    std::int64_t id = -1;
    while (next < pending.size() && s == nullptr) {
      auto it = streams_.find(pending[next]);
      if (it != streams_.end() && it->second.sent < it->second.out.size()) {
        id = it->first;
        s = &it->second;
      } else {
        ++next;
      }
    }
    ngtcp2_vec vec{};
    // MORE lets ngtcp2 pack several streams into one packet; FIN goes with the data, since each
    // stream carries one query.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s != nullptr) {
      vec.base = s->out.data() + s->sent;
      vec.len = s->out.size() - s->sent;
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = 0;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max_size, &written, flags, id,
                                  s != nullptr ? &vec : nullptr, s != nullptr ? 1 : 0, now);
    if (s != nullptr) {
      // Callbacks run inside the write may have closed the stream.
      auto it = streams_.find(id);
      s = it == streams_.end() ? nullptr : &it->second;
    }
    if (n < 0) {
      // Room remains but no stream has data, so the next call without data completes the packet.
      if (n == NGTCP2_ERR_WRITE_MORE && s == nullptr) continue;
      if (n == NGTCP2_ERR_WRITE_MORE) {
        s->sent += static_cast<std::size_t>(written);
        if (s->sent == s->out.size()) ++next;
        continue;
      }
      // Blocked, shut or vanished streams are skipped for this flush; their unsent bytes stay in
      // `out`.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        ++next;
        continue;
      }
      fail({Kind::Other,
            fmt::format("QUIC error with {}: {}", endpoint_, ngtcp2_strerror(static_cast<int>(n)))});
      return false;
    }
    if (s != nullptr && written > 0) {
      s->sent += static_cast<std::size_t>(written);
      if (s->sent == s->out.size()) ++next;
    }
    // Zero means ngtcp2 has nothing more to send.
    if (n == 0) break;
    out.emplace_back(buf, buf + n);
  }
  // Records the send time for ngtcp2's pacing.
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  return true;
}

// CONNECTION_CLOSE is written only after the handshake; before it, the connection just ends.
// Either way `fail` reports every pending query as closed.
void Connection::close(std::vector<Wire>& out, Timestamp now) {
  if (over_) return;
  if (handshake_done_) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, kDoqNoError, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now);
    if (n > 0) out.emplace_back(buf, buf + n);
  }
  fail({Kind::Other, fmt::format("connection to {} closed", endpoint_)});
}

}  // namespace tarndns::resolver::quic
