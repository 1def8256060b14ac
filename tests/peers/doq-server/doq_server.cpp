// A minimal DNS-over-QUIC server for tests: answers A queries from a small
// table given on the command line, one connection per client address.
//
//   tarndns-doq-server --cert server.pem --key server.key [--port 0]
//                      [--answer name=1.2.3.4 ...] [--close-after N] [--malformed]
//
// Prints "PORT <n>" once it listens on 127.0.0.1, then "CONN" for each
// connection it accepts. --close-after N closes a
// connection when its (N+1)-th query arrives, leaving that query unanswered;
// --malformed answers with a length prefix that does not match the message.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace {

constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Filled once by parse_args and read by answer and on_stream_data. close_after stays -1 without
// the flag, which turns closing off.
struct Options {
  std::string cert, key;
  std::uint16_t port = 0;
  std::map<std::string, std::string> table;  // lower-case name without trailing dot -> IPv4
  int close_after = -1;
  bool malformed = false;
};

Options g_opt;
// Shared by all connections: the credentials loaded in main, and the one UDP socket every packet
// is read from and sent on.
gnutls_certificate_credentials_t g_cred = nullptr;
int g_fd = -1;

// Steady-clock nanoseconds, the timestamp unit passed to every ngtcp2 call here.
std::uint64_t now_ts() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void rnd(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Builds the answer to one DNS query from the table.
std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& q) {
  // Returns an empty answer for anything shorter than the 12-byte header, for a label over 63
  // bytes (which also rules out compression pointers), or for a question cut short.
  if (q.size() < 12) return {};
  std::size_t pos = 12;
  std::string name;
  // Labels are joined with dots and lower-cased to match what parse_args stores, so a question for
  // "A.b." looks up "a.b".
  while (pos < q.size() && q[pos] != 0) {
    const std::size_t len = q[pos];
    if (len > 63 || pos + 1 + len > q.size()) return {};
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[pos + 1 + i]));
    pos += 1 + len;
  }
  if (pos + 5 > q.size()) return {};
  // The question ends 5 bytes past the name's zero byte position: the zero byte plus 2 bytes of
  // QTYPE and 2 of QCLASS.
  const std::size_t qend = pos + 5;
  const std::uint16_t qtype = static_cast<std::uint16_t>(q[pos + 1] << 8 | q[pos + 2]);
  auto it = g_opt.table.find(name);
  // The reply reuses the query's header and question, then rewrites flags and counts: one
  // question, and no answer, authority or additional records unless one answer is added below.
  std::vector<std::uint8_t> a(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(qend));
  a[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x01));                      // QR, RD copied
  a[3] = static_cast<std::uint8_t>(0x80 | (it == g_opt.table.end() ? 3 : 0));  // RA, NXDOMAIN or NOERROR
  a[4] = 0, a[5] = 1;
  a[6] = 0, a[7] = 0;
  a[8] = a[9] = a[10] = a[11] = 0;
  // A known name asked with a type other than A gets NOERROR and no record.
  if (it != g_opt.table.end() && qtype == 1) {
    in_addr addr{};
    inet_pton(AF_INET, it->second.c_str(), &addr);
    a[7] = 1;
    // The record names offset 12, the question's name, through a compression pointer. It is type
    // A, class IN, TTL 300 seconds, data length 4, followed by the address in network order.
    const std::uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4};
    a.insert(a.end(), rr, rr + sizeof rr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&addr);
    a.insert(a.end(), b, b + 4);
  }
  return a;
}

// `in` gathers request bytes until the client's FIN. `out` holds the length-prefixed reply once
// built. `sent` counts the bytes of `out` that ngtcp2 has taken.
struct Stream {
  std::vector<std::uint8_t> in, out;
  std::size_t sent = 0;
};

// Owns the ngtcp2 connection and the GnuTLS session and frees both, so erasing it from g_conns
// ends the connection. on_stream_data sets close_now and the next flush acts on it.
struct Conn {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_in local{}, remote{};
  std::map<std::int64_t, Stream> streams;
  int queries = 0;
  bool close_now = false;
  ~Conn() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
  }
};

// Packets are matched to connections by source address and port, not by QUIC connection ID.
std::map<std::string, std::unique_ptr<Conn>> g_conns;  // by client address

// Six raw bytes, address then port, both in network byte order as sockaddr_in stores them.
std::string key_of(const sockaddr_in& a) {
  return std::string(reinterpret_cast<const char*>(&a.sin_addr), 4) +
         std::string(reinterpret_cast<const char*>(&a.sin_port), 2);
}

ngtcp2_path path_of(Conn& c) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.local);
  p.local.addrlen = sizeof c.local;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&c.remote);
  p.remote.addrlen = sizeof c.remote;
  return p;
}

void send_to(Conn& c, const std::uint8_t* data, std::size_t n) {
  sendto(g_fd, data, n, 0, reinterpret_cast<sockaddr*>(&c.remote), sizeof c.remote);
}

// Flow-control credit is returned as soon as data arrives, so a client is never stalled. Data is
// acted on only at FIN, which counts one query. With --close-after 2, the third FIN sets close_now
// and returns before any answer is built.
int on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                   const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto& c = *static_cast<Conn*>(user);
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  auto& s = c.streams[id];
  s.in.insert(s.in.end(), data, data + len);
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) == 0) return 0;
  ++c.queries;
  if (g_opt.close_after >= 0 && c.queries > g_opt.close_after) {
    c.close_now = true;
    return 0;
  }
  // The stream is taken as one message behind a 2-byte prefix, which is skipped unchecked. With
  // --malformed, a 45-byte answer is announced as 52, promising 7 bytes that never come.
  if (s.in.size() < 2) return 0;
  std::vector<std::uint8_t> q(s.in.begin() + 2, s.in.end());
  auto a = answer(q);
  const std::size_t declared = g_opt.malformed ? a.size() + 7 : a.size();
  s.out = {static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared & 0xff)};
  s.out.insert(s.out.end(), a.begin(), a.end());
  return 0;
}

int on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void* user, void*) {
  static_cast<Conn*>(user)->streams.erase(id);
  // Each finished query gives the client room for one more stream.
  if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

// Nothing is released on acknowledgement; a stream's bytes stay in `out` until the stream closes.
int on_acked(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*, void*) { return 0; }

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { rnd(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  rnd(cid->data, cidlen);
  cid->datalen = cidlen;
  rnd(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// ngtcp2's crypto helpers reach the connection from the GnuTLS session through the ref that
// accept_conn stores as the session pointer.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

// Builds one client's TLS session and ngtcp2 server connection from its Initial header. On any
// setup failure it returns null, and the unique_ptr frees what was made. ALPN "doq" is mandatory,
// so a client not offering it fails the handshake.
std::unique_ptr<Conn> accept_conn(const ngtcp2_pkt_hd& hd, const sockaddr_in& local,
                                  const sockaddr_in& remote) {
  auto c = std::make_unique<Conn>();
  c->local = local;
  c->remote = remote;
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return nullptr;
  if (gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0) return nullptr;
  if (ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) return nullptr;
  gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, g_cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("doq")), 3};
  gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();
  gnutls_session_set_ptr(c->tls, &c->ref);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = on_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // A client may open 100 bidirectional streams at first, and on_stream_close grants one more per
  // finished stream. Data starts capped at 128 KiB per stream and 1 MiB per connection.
  params.initial_max_streams_bidi = 100;
  params.initial_max_stream_data_bidi_remote = 128 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.original_dcid = hd.dcid;

  // The server picks a random 16-byte ID of its own. The client's source ID from the header
  // becomes the destination for replies.
  ngtcp2_cid scid{};
  scid.datalen = 16;
  rnd(scid.data, scid.datalen);
  ngtcp2_path path = path_of(*c);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             c.get()) != 0)
    return nullptr;
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);
  return c;
}

// Sends stream answers and acknowledgements; false when the connection must go.
bool flush(Conn& c) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t buf[1452];
  const std::uint64_t ts = now_ts();
  // A pending close sends one CONNECTION_CLOSE with application error 0 and returns false, so the
  // caller erases the Conn.
  if (c.close_now) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    const auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, ts);
    if (n > 0) send_to(c, buf, static_cast<std::size_t>(n));
    return false;
  }
  // Streams with unsent bytes are listed up front. `next` walks this list, passing streams
  // finished or erased meanwhile.
  std::vector<std::int64_t> ids;
  for (auto& [id, s] : c.streams)
    if (s.sent < s.out.size()) ids.push_back(id);
  std::size_t next = 0;
  // At most 10000 packets are written. Once no stream is left, writev runs with id -1 and no data,
  // so acknowledgements and control frames still go out.
  for (int i = 0; i < 10000; ++i) {
    Stream* s = nullptr;
    std::int64_t id = -1;
    while (next < ids.size() && s == nullptr) {
      auto it = c.streams.find(ids[next]);
      if (it != c.streams.end() && it->second.sent < it->second.out.size()) {
        s = &it->second;
        id = it->first;
      } else {
        ++next;
      }
    }
    ngtcp2_vec v{};
    // MORE lets ngtcp2 pack several streams into one packet, signalled by NGTCP2_ERR_WRITE_MORE.
    // FIN rides with the data because `out` is filled with the whole reply at once.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s != nullptr) {
      v.base = s->out.data() + s->sent;
      v.len = s->out.size() - s->sent;
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = 0;
    const auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, &written, flags, id,
                                             s != nullptr ? &v : nullptr, s != nullptr ? 1 : 0, ts);
    // The stream is looked up again because the write may have erased it through on_stream_close.
    if (s != nullptr) {
      auto it = c.streams.find(id);
      s = it == c.streams.end() ? nullptr : &it->second;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s != nullptr) s->sent += static_cast<std::size_t>(written);
        continue;
      }
      // A stream that cannot take data now is skipped; any other error ends the connection.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        ++next;
        continue;
      }
      return false;
    }
    if (s != nullptr && written > 0) s->sent += static_cast<std::size_t>(written);
    if (n == 0) break;
    send_to(c, buf, static_cast<std::size_t>(n));
  }
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  return true;
}

// value() consumes the next argument, or yields "" at the end. Names are lower-cased and lose one
// trailing dot to match answer(), and a repeated name keeps the last address. An unknown flag, an
// --answer without '=', or a missing --cert or --key fails.
bool parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cert") {
      g_opt.cert = value();
    } else if (a == "--key") {
      g_opt.key = value();
    } else if (a == "--port") {
      g_opt.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (a == "--answer") {
      std::string v = value();
      auto eq = v.find('=');
      if (eq == std::string::npos) return false;
      std::string name = v.substr(0, eq);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!name.empty() && name.back() == '.') name.pop_back();
      g_opt.table[name] = v.substr(eq + 1);
    } else if (a == "--close-after") {
      g_opt.close_after = std::stoi(value());
    } else if (a == "--malformed") {
      g_opt.malformed = true;
    } else {
      return false;
    }
  }
  return !g_opt.cert.empty() && !g_opt.key.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_args(argc, argv)) {
    std::fprintf(stderr,
                 "usage: tarndns-doq-server --cert F --key F [--port N] [--answer name=ip]... "
                 "[--close-after N] [--malformed]\n");
    return 2;
  }
  gnutls_certificate_allocate_credentials(&g_cred);
  if (gnutls_certificate_set_x509_key_file(g_cred, g_opt.cert.c_str(), g_opt.key.c_str(),
                                           GNUTLS_X509_FMT_PEM) != 0) {
    std::fprintf(stderr, "cannot load certificate or key\n");
    return 1;
  }
  // Port 0 lets the system choose. getsockname then writes the real port into `local`, which is
  // printed and copied into every Conn's path.
  g_fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(g_opt.port);
  inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
  if (bind(g_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof local;
  getsockname(g_fd, reinterpret_cast<sockaddr*>(&local), &len);
  std::printf("PORT %u\n", ntohs(local.sin_port));
  std::fflush(stdout);

  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    // The poll timeout follows the earliest ngtcp2 timer, rounded up to whole milliseconds and
    // capped at 1000. An expiry 2.5 ms away gives 2 + 1 = 3 ms, and one already due gives 0.
    std::uint64_t expiry = UINT64_MAX;
    for (auto& [k, c] : g_conns) expiry = std::min<std::uint64_t>(expiry, ngtcp2_conn_get_expiry(c->conn));
    const std::uint64_t now = now_ts();
    int timeout_ms = 1000;
    if (expiry != UINT64_MAX)
      timeout_ms =
          expiry <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((expiry - now) / 1000000 + 1, 1000));
    pollfd pfd{g_fd, POLLIN, 0};
    poll(&pfd, 1, timeout_ms);

    if (pfd.revents & POLLIN) {
      sockaddr_in remote{};
      socklen_t rlen = sizeof remote;
      const ssize_t n =
          recvfrom(g_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&remote), &rlen);
      if (n > 0) {
        const std::string key = key_of(remote);
        auto it = g_conns.find(key);
        // An unknown address is taken only when ngtcp2_accept reads the datagram as a new
        // connection's first packet; otherwise the datagram is dropped.
        if (it == g_conns.end()) {
          ngtcp2_pkt_hd hd;
          if (ngtcp2_accept(&hd, buf.data(), static_cast<std::size_t>(n)) == 0) {
            if (auto c = accept_conn(hd, local, remote)) {
              it = g_conns.emplace(key, std::move(c)).first;
              std::printf("CONN\n");
              std::fflush(stdout);
            }
          }
        }
        if (it != g_conns.end()) {
          Conn& c = *it->second;
          ngtcp2_path path = path_of(c);
          ngtcp2_pkt_info pi{};
          const int rv =
              ngtcp2_conn_read_pkt(c.conn, &path, &pi, buf.data(), static_cast<std::size_t>(n), now_ts());
          if (rv != 0 || !flush(c)) g_conns.erase(it);
        }
      }
    }
    // Due timers are handled for every connection after the read, and a failure there removes it
    // too. erase returns the next iterator so the walk goes on.
    const std::uint64_t t = now_ts();
    for (auto it = g_conns.begin(); it != g_conns.end();) {
      Conn& c = *it->second;
      if (ngtcp2_conn_get_expiry(c.conn) <= t) {
        if (ngtcp2_conn_handle_expiry(c.conn, t) != 0 || !flush(c)) {
          it = g_conns.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
}
