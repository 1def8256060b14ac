// DNS over HTTPS against an in-process HTTP/2 server (nghttp2's server API)
// that misbehaves on purpose: GOAWAY in the middle of concurrent streams, a
// refused stream, a wrong content type, an oversized body.

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "encrypted_fixture.hpp"
#include "tarndns/dns/record.hpp"

namespace {

using namespace enc;
using asio::ip::tcp;
using resolver::Protocol;
using Kind = TransportError::Kind;

constexpr char kAnswer[] = "192.0.2.77";

struct Behaviour {
  int goaway_after = -1;      // on the first connection: GOAWAY after this many answers
  bool refuse_first = false;  // RST_STREAM(REFUSED_STREAM) for the very first stream
  std::string content_type = "application/dns-message";
  bool oversized = false;     // a 70000-byte body
};

Wire answer_to(const Wire& q) {
  auto m = dns::decode_message(q);
  if (!m || m->questions.empty()) return {};
  dns::Message a;
  a.header = m->header;
  a.header.qr = true;
  a.header.ra = true;
  a.questions = m->questions;
  a.answers.push_back(*dns::make_a(m->questions[0].name, 300, kAnswer));
  return *dns::encode_message(a);
}

class H2Server {
 public:
  H2Server(const fs::path& cert, const fs::path& key, Behaviour b)
      : ctx_(asio::ssl::context::tls_server), acceptor_(io_), behaviour_(std::move(b)) {
    ctx_.use_certificate_chain_file(cert.string());
    ctx_.use_private_key_file(key.string(), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        ctx_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void*) -> int {
          return nghttp2_select_next_protocol(const_cast<unsigned char**>(out), outlen, in, inlen) == 1
                     ? SSL_TLSEXT_ERR_OK
                     : SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~H2Server() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port = 0;
  std::atomic<int> connections{0};

 private:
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

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto& body = static_cast<Conn*>(user)->bodies[id];
    body.insert(body.end(), data, data + len);
    return 0;
  }

  static int on_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Conn*>(user);
    const bool request_done = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_done) return 0;
    const std::int32_t id = frame->hd.stream_id;
    const Behaviour& b = c.server->behaviour_;
    if (b.refuse_first && c.index == 0 && !c.refused) {
      c.refused = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    if (b.goaway_after >= 0 && c.index == 0 && c.answered >= b.goaway_after) return 0;  // after GOAWAY: ignored
    Wire answer = b.oversized ? Wire(70000, 0) : answer_to(c.bodies[id]);
    const std::string length = std::to_string(answer.size());
    c.responses[id] = std::move(answer);
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string status = "200";
    const nghttp2_nv headers[] = {nv(":status", status), nv("content-type", b.content_type),
                                  nv("content-length", length)};
    nghttp2_data_provider provider{};
    provider.read_callback = read_response;
    nghttp2_submit_response(session, id, headers, std::size(headers), &provider);
    ++c.answered;
    if (b.goaway_after >= 0 && c.index == 0 && c.answered == b.goaway_after)
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
    return 0;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket), connections++), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, int index) {
    asio::ssl::stream<tcp::socket> s(std::move(socket), ctx_);
    Conn c;
    c.server = this;
    c.index = index;
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    nghttp2_session_server_new(&c.session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
    try {
      co_await s.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::vector<std::uint8_t> buf(16384), out;
      for (;;) {
        out.clear();
        for (;;) {
          const std::uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(c.session, &data);
          if (n <= 0) break;
          out.insert(out.end(), data, data + n);
        }
        if (!out.empty()) co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
        if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
        const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        if (nghttp2_session_mem_recv(c.session, buf.data(), n) < 0) break;
      }
    } catch (const std::exception&) {
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
  Behaviour behaviour_;
  std::thread thread_;
};

class DohPeer : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  std::vector<std::expected<Wire, TransportError>> ask_many(std::uint16_t port, int n) {
    auto t = resolver::make_https_transport(rt_.io.get_executor(), server(Protocol::Https, port));
    std::vector<std::future<std::expected<Wire, TransportError>>> futures;
    for (int i = 0; i < n; ++i)
      futures.push_back(asio::co_spawn(
          rt_.io, t->exchange(query(name_of(i), static_cast<std::uint16_t>(500 + i)), in(std::chrono::seconds(10))),
          asio::use_future));
    std::vector<std::expected<Wire, TransportError>> out;
    for (auto& f : futures) out.push_back(f.get());
    t->close();
    return out;
  }

  static Pki* pki_;
  Runtime rt_;
};

Pki* DohPeer::pki_ = nullptr;

TEST_F(DohPeer, GoawayMidwayMovesTheRefusedStreamsToANewConnection) {
  H2Server h2(pki_->cert, pki_->key, Behaviour{.goaway_after = 3});
  auto answers = ask_many(h2.port, 12);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(answers[i]) << "query " << i << ": " << answers[i].error().text;
    EXPECT_EQ(id_of(*answers[i]), 500 + i);
    EXPECT_EQ(first_a(*answers[i]), kAnswer);
  }
  EXPECT_EQ(h2.connections.load(), 2);
}

TEST_F(DohPeer, RefusedStreamIsSentAgain) {
  H2Server h2(pki_->cert, pki_->key, Behaviour{.refuse_first = true});
  auto answers = ask_many(h2.port, 1);
  ASSERT_TRUE(answers[0]) << answers[0].error().text;
  EXPECT_EQ(first_a(*answers[0]), kAnswer);
}

TEST_F(DohPeer, BadAnswersAreProtocolErrorsNamingTheProblem) {
  struct Case {
    Behaviour behaviour;
    std::string expected;
  };
  const Case cases[] = {
      {Behaviour{.content_type = "text/html; charset=utf-8"}, "wrong content type 'text/html; charset=utf-8'"},
      {Behaviour{.oversized = true}, "oversized answer"},
  };
  for (const auto& c : cases) {
    H2Server h2(pki_->cert, pki_->key, c.behaviour);
    auto answers = ask_many(h2.port, 1);
    ASSERT_FALSE(answers[0]) << c.expected;
    EXPECT_EQ(answers[0].error().kind, Kind::Protocol);
    EXPECT_NE(answers[0].error().text.find(c.expected), std::string::npos) << answers[0].error().text;
  }
  // Parameters after the media type and its letter case do not matter.
  H2Server h2(pki_->cert, pki_->key, Behaviour{.content_type = "Application/DNS-Message; foo=bar"});
  auto answers = ask_many(h2.port, 1);
  ASSERT_TRUE(answers[0]) << answers[0].error().text;
}

}  // namespace
