/*
 * Wraps an nghttp2 client session. submit_post keeps each request body in a Stream owned by
 * streams_ and gives nghttp2 a data provider that reads from it. While receive feeds in bytes, the
 * Callbacks fill each stream's Response from its headers and data. When nghttp2 closes a stream,
 * on_close moves the Response out, erases the stream and reports it to Events. drain collects
 * every frame nghttp2 has ready. nghttp2's own allocations go through operator new, with a size
 * word in front of each block.
 */
#include "h2_session.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

namespace tarndns::resolver::h2 {

// Per-stream state, keyed by stream id in streams_: the request body, how much of it read_body has
// handed over, and the Response being built. It lives until on_close erases it.
struct Session::Stream {
  std::vector<std::uint8_t> request;
  std::size_t sent = 0;
  Response response;
};

namespace {

// nghttp2 allocates a few blocks for every stream (its stream, frames,
// header copies). They go through operator new like the rest of the
// daemon's, so that a worker's own block lists serve them; a size word
// before each block gives free and realloc the size back.
constexpr std::size_t kSizeWord = alignof(std::max_align_t);

// Stores the requested size in the extra kSizeWord bytes in front of the block and returns the
// address after them. The word is max_align_t-sized, so the returned pointer keeps operator new's
// alignment.
void* mem_malloc(std::size_t size, void* /*user*/) {
  // Sizes whose size word would overflow size_t are refused rather than wrapped to a small block.
  if (size > SIZE_MAX - kSizeWord) return nullptr;
  void* block = ::operator new(size + kSizeWord, std::nothrow);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  return static_cast<std::byte*>(block) + kSizeWord;
}

// ptr must come from mem_malloc; reads back the size it stored.
std::size_t size_of(void* ptr) {
  return *reinterpret_cast<std::size_t*>(static_cast<std::byte*>(ptr) - kSizeWord);
}

void mem_free(void* ptr, void* /*user*/) {
  // Null does nothing, as with free. Otherwise delete gets the real block start and, under sized
  // deallocation, the same total size that was allocated.
  if (ptr == nullptr) return;
#if defined(__cpp_sized_deallocation)
  ::operator delete(static_cast<std::byte*>(ptr) - kSizeWord, size_of(ptr) + kSizeWord);
#else  // clang before 19 leaves sized deallocation off
  ::operator delete(static_cast<std::byte*>(ptr) - kSizeWord);
#endif
}

void* mem_calloc(std::size_t count, std::size_t size, void* user) {
  // Applies the same overflow guard to the product: count * size plus the size word must fit in
  // size_t. Size 0 skips the check and gets a zero-length block.
  if (size != 0 && count > (SIZE_MAX - kSizeWord) / size) return nullptr;
  void* ptr = mem_malloc(count * size, user);
  if (ptr != nullptr) std::memset(ptr, 0, count * size);
  return ptr;
}

void* mem_realloc(void* ptr, std::size_t size, void* user) {
  if (ptr == nullptr) return mem_malloc(size, user);
  const std::size_t old = size_of(ptr);
  // A shrunken block stays in place with its old size word, so a 64-byte block reallocated to 16
  // still reports 64. Size 0 does not take this path and gets a fresh block.
  if (size <= old && size != 0) return ptr;  // keeps its size word: the block's own size
  void* moved = mem_malloc(size, user);
  if (moved == nullptr) return nullptr;
  // Copies only the bytes both blocks hold. If the allocation fails, the old block is left
  // untouched, as realloc requires.
  std::memcpy(moved, ptr, std::min(old, size));
  mem_free(ptr, user);
  return moved;
}

}  // namespace

// Static nghttp2 callbacks. They are a friend of Session so they can reach streams_ and events_;
// user_data is the Session passed to nghttp2_session_client_new3.
struct Callbacks {
  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  static Session::Stream* stream(Session& s, std::int32_t id) {
    auto it = s.streams_.find(id);
    // Ids not in streams_, such as streams already closed, give nullptr, so the callbacks ignore
    // their frames.
    return it == s.streams_.end() ? nullptr : it->second.get();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Session::Stream*>(source->ptr);
    // Copies at most `length` unsent bytes. EOF is set once sent reaches the body size, so an
    // empty body returns 0 with EOF at once.
    const std::size_t n = std::min(length, st->request.size() - st->sent);
    std::memcpy(buf, st->request.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    // Header callbacks also come for PUSH_PROMISE frames; only HEADERS carry this stream's
    // response.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = stream(self(user_data), frame->hd.stream_id);
    if (st == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      // A non-digit forces 1000 and later digits only raise it, so a malformed status never passes
      // for a real code. For example, "200" goes 2, 20, 200, while "20x" gives 1000.
      for (char c : v) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 1000;
      st->response.status = status;
    } else if (n == "content-type") {
      st->response.content_type.assign(v);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t len, void* user_data) {
    auto* st = stream(self(user_data), stream_id);
    if (st == nullptr) return 0;
    auto& body = st->response.body;
    // A chunk that would push the body past kMaxBody is not stored, and the response is marked
    // oversized. Returning 0 lets the stream run on to its normal close.
    if (body.size() + len > kMaxBody) {
      st->response.oversized = true;
      return 0;
    }
    body.insert(body.end(), data, data + len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    Session& s = self(user_data);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    // The stream is erased before the event fires, so a cancel made from the handler finds no such
    // id and does nothing.
    Response response = std::move(it->second->response);
    s.streams_.erase(it);
    s.events_.on_stream_closed(stream_id, std::move(response), error_code);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only GOAWAY is passed on to Events.
    if (frame->hd.type == NGHTTP2_GOAWAY) self(user_data).events_.on_goaway(frame->goaway.last_stream_id);
    return 0;
  }
};

// Returns nullptr on any setup failure. A session already created is then deleted by the
// destructor.
std::unique_ptr<Session> Session::make(Events& events) {
  std::unique_ptr<Session> s(new Session(events));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return nullptr;
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::on_frame);
  nghttp2_mem memory{nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};  // copied by the session
  const int rv = nghttp2_session_client_new3(&s->session_, cbs, s.get(), nullptr, &memory);
  // The callbacks object can go right after client_new3, whatever its result, because the session
  // copies it.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return nullptr;
  // Turns push off and offers at most 100 concurrent streams. The SETTINGS frame is only queued
  // here and goes out with the first drain.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
  };
  if (nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
    return nullptr;
  return s;
}

Session::Session(Events& events) : events_(events) {}

Session::~Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

std::int32_t Session::submit_post(std::string_view authority, std::string_view path,
                                  std::string_view content_type, std::vector<std::uint8_t> body) {
  // The data provider carries the Stream's address, and that address stays valid after the
  // unique_ptr moves into streams_. The header pairs point into the arguments and `length`, which
  // nghttp2_submit_request copies.
  auto st = std::make_unique<Stream>();
  st->request = std::move(body);
  const std::string length = std::to_string(st->request.size());
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv headers[] = {
      nv(":method", "POST"),
      nv(":scheme", "https"),
      nv(":authority", authority),
      nv(":path", path),
      nv("content-type", content_type),
      nv("accept", content_type),
      nv("content-length", length),
  };
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = Callbacks::read_body;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &provider, nullptr);
  // On a negative id nothing was queued, so the Stream is destroyed here and the error is returned
  // as is.
  if (id > 0) streams_.emplace(id, std::move(st));
  return id;
}

void Session::cancel(std::int32_t stream_id) {
  // The stream's state stays until nghttp2 reports it closed: the body may
  // still be referenced by a queued DATA frame.
  if (streams_.contains(stream_id))
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
}

bool Session::receive(std::span<const std::uint8_t> bytes) {
  // The callbacks run inside this call, so on_stream_closed and on_goaway reach Events before
  // receive returns.
  const ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (rv < 0) {
    error_ = fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv)));
    return false;
  }
  return true;
}

bool Session::wants_write() const noexcept { return nghttp2_session_want_write(session_) != 0; }

bool Session::drain(std::vector<std::uint8_t>& out) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // mem_send returns one chunk per call, valid only until the next call, so each chunk is copied
    // into out before looping.
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      error_ = fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(n)));
      return false;
    }
    // 0 means nothing more is ready for now.
    if (n == 0) return true;
    out.insert(out.end(), data, data + n);
  }
}

}  // namespace tarndns::resolver::h2
