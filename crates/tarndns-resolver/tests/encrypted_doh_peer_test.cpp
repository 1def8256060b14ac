// DNS over HTTPS against an in-process HTTP/2 server (nghttp2's server API)
// that misbehaves on purpose: GOAWAY in the middle of concurrent streams, a
// refused stream, a wrong content type, an oversized body.

#include <cstring>
#include <map>

#include <asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "encrypted_fixture.hpp"

namespace {

using namespace enc;
using resolver::Protocol;
using Kind = ChannelError::Kind;

// Each answered query carries this address, and the tests compare its first A record against it.
constexpr char kAnswer[] = "192.0.2.77";

// Settings read by on_frame for every finished request; the defaults give a well-behaved server,
// and goaway_after of -1 turns GOAWAY off.
struct Behaviour {
  int goaway_after = -1;      // on the first connection: GOAWAY after this many answers
  bool refuse_first = false;  // RST_STREAM(REFUSED_STREAM) for the very first stream
  std::string content_type = "application/dns-message";
  bool oversized = false;  // a 70000-byte body
};

class H2Server {
 public:
  // Each accepted TLS connection is handed to serve; the ALPN callback acks only when
  // nghttp2_select_next_protocol returns 1, so a client that offers no "h2" gets
  // SSL_TLSEXT_ERR_NOACK.
  H2Server(const fs::path& cert, const fs::path& key, Behaviour b)
      : behaviour_(std::move(b)),
        tls_(
            cert, key, [this](TlsTestServer::Stream& s, int index) { return serve(s, index); },
            [](asio::ssl::context& ctx) {
              SSL_CTX_set_alpn_select_cb(
                  ctx.native_handle(),
                  [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned inlen, void*) -> int {
                    return nghttp2_select_next_protocol(const_cast<unsigned char**>(out), outlen, in,
                                                        inlen) == 1
                               ? SSL_TLSEXT_ERR_OK
                               : SSL_TLSEXT_ERR_NOACK;
                  },
                  nullptr);
            }) {}

  std::uint16_t port() const { return tls_.port(); }
  int connections() const { return tls_.connections(); }

 private:
  // Per-connection state, passed to nghttp2 as the user pointer of every callback; it cannot be
  // copied because the session points at this object and it owns the session.
  struct Conn {
    H2Server* server = nullptr;
    int index = 0;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, Wire> bodies;
    std::map<std::int32_t, Wire> responses;
    std::map<std::int32_t, std::size_t> sent;
    int answered = 0;
    bool refused = false;
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
      if (session != nullptr) nghttp2_session_del(session);
    }
  };

  // Streams the stored answer in pieces of at most len bytes and sets EOF once the offset reaches
  // the end; for example, a 70000-byte body read 16384 bytes at a time takes five calls: 4 × 16384
  // = 65536, then 4464 with EOF.
  static ssize_t read_response(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                               std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& c = *static_cast<Conn*>(user);
    auto& body = c.responses[id];
    auto& off = c.sent[id];
    const std::size_t n = std::min(len, body.size() - off);
    std::memcpy(buf, body.data() + off, n);
    off += n;
    if (off == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A request body may arrive in several DATA chunks, so each chunk is appended to its stream's
  // buffer.
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    auto& body = static_cast<Conn*>(user)->bodies[id];
    body.insert(body.end(), data, data + len);
    return 0;
  }

  // Acts only when a HEADERS or DATA frame carries END_STREAM, meaning the request is complete, so
  // this runs once per stream with its body already gathered by on_data.
  static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Conn*>(user);
    const bool request_done = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_done) return 0;
    const std::int32_t id = frame->hd.stream_id;
    const Behaviour& b = c.server->behaviour_;
    // Only the very first stream of the first connection is refused; later streams, including the
    // client's resend, are answered.
    if (b.refuse_first && c.index == 0 && !c.refused) {
      c.refused = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    if (b.goaway_after >= 0 && c.index == 0 && c.answered >= b.goaway_after)
      return 0;  // after GOAWAY: ignored
    // The oversized body is 70000 zero bytes, more than a DNS message can hold, and content-length
    // states its true size.
    Wire answer = b.oversized ? Wire(70000, 0) : answer_with(c.bodies[id], kAnswer);
    const std::string length = std::to_string(answer.size());
    c.responses[id] = std::move(answer);
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), std::strlen(n),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string status = "200";
    const nghttp2_nv headers[] = {nv(":status", status), nv("content-type", b.content_type),
                                  nv("content-length", length)};
    // The provider has no data source of its own; read_response finds the body through the
    // connection pointer and the stream id.
    nghttp2_data_provider provider{};
    provider.read_callback = read_response;
    nghttp2_submit_response(session, id, headers, std::size(headers), &provider);
    ++c.answered;
    // With goaway_after = 3, the third answer is followed by GOAWAY naming that stream as the last
    // one processed, and streams completed after it get no reply (see the earlier check), so the
    // client must send them again on a new connection.
    if (b.goaway_after >= 0 && c.index == 0 && c.answered == b.goaway_after)
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
    return 0;
  }

  // Each turn first drains all pending output, such as SETTINGS, responses and GOAWAY, then writes
  // it, then reads; the server's SETTINGS therefore go out before anything is read, and the loop
  // ends when the session wants neither reading nor writing.
  asio::awaitable<void> serve(TlsTestServer::Stream& s, int index) {
    Conn c;
    c.server = this;
    c.index = index;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    nghttp2_session_server_new(&c.session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    // One hundred concurrent streams let all twelve queries of the GOAWAY test start on one
    // connection.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
    std::vector<std::uint8_t> buf(16384), out;
    for (;;) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        // Zero means nothing is left to send, and a negative value means an error; either ends the
        // drain.
        const ssize_t n = nghttp2_session_mem_send(c.session, &data);
        if (n <= 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (!out.empty()) co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
      if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
      const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
      // A negative return is a protocol error that ends this connection; Conn's destructor then
      // deletes the session.
      if (nghttp2_session_mem_recv(c.session, buf.data(), n) < 0) break;
    }
  }

  Behaviour behaviour_;
  TlsTestServer tls_;  // last: stops before what its connections use
};

class DohPeer : public PkiSuite<> {
 protected:
  // Sends n queries at once over one HTTPS channel, query i having id 500 + i, and closes the
  // channel after every result is in.
  std::vector<Result> ask_many(std::uint16_t port, int n) {
    auto t = resolver::make_https_channel(rt_.io.get_executor(), server(Protocol::Https, port));
    auto out = exchange_all(rt_, *t, n,
                            [](int i) { return query(name_of(i), static_cast<std::uint16_t>(500 + i)); });
    t->close();
    return out;
  }
};

TEST_F(DohPeer, GoawayMidwayMovesTheRefusedStreamsToANewConnection) {
  H2Server h2(pki_->cert, pki_->key, Behaviour{.goaway_after = 3});
  auto answers = ask_many(h2.port(), 12);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]) << "query " << i << ": " << answers[i].error().text;
    EXPECT_EQ(id_of(*answers[i]), 500 + i);
    EXPECT_EQ(first_a(*answers[i]), kAnswer);
  }
  // One connection until GOAWAY, plus a single new one for every stream that was left unanswered.
  EXPECT_EQ(h2.connections(), 2);
}

// The refused first stream must be sent again on the same connection and answered there.
TEST_F(DohPeer, RefusedStreamIsSentAgain) {
  H2Server h2(pki_->cert, pki_->key, Behaviour{.refuse_first = true});
  auto answers = ask_many(h2.port(), 1);
  ASSERT_TRUE(answers[0]) << answers[0].error().text;
  EXPECT_EQ(first_a(*answers[0]), kAnswer);
}

TEST_F(DohPeer, BadAnswersAreProtocolErrorsNamingTheProblem) {
  struct Case {
    Behaviour behaviour;
    std::string expected;
  };
  const Case cases[] = {
      {Behaviour{.content_type = "text/html; charset=utf-8"},
       "wrong content type 'text/html; charset=utf-8'"},
      {Behaviour{.oversized = true}, "oversized answer"},
  };
  // Each case gets a fresh server, and its failure must be a Protocol error whose text holds the
  // expected phrase.
  for (const auto& c : cases) {
    H2Server h2(pki_->cert, pki_->key, c.behaviour);
    auto answers = ask_many(h2.port(), 1);
    ASSERT_FALSE(answers[0]) << c.expected;
    EXPECT_EQ(answers[0].error().kind, Kind::Protocol);
    EXPECT_NE(answers[0].error().text.find(c.expected), std::string::npos) << answers[0].error().text;
  }
  // Parameters after the media type and its letter case do not matter.
  H2Server h2(pki_->cert, pki_->key, Behaviour{.content_type = "Application/DNS-Message; foo=bar"});
  auto answers = ask_many(h2.port(), 1);
  ASSERT_TRUE(answers[0]) << answers[0].error().text;
}

}  // namespace
