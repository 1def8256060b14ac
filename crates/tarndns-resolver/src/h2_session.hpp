#pragma once
// A client HTTP/2 session over nghttp2, without I/O of its own: bytes read
// from the connection go in through `receive`, bytes to send come out of
// `drain`. Each request is a POST whose answer is collected in memory.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct nghttp2_session;

namespace tarndns::resolver::h2 {

// Largest answer body kept; a longer one is reported as oversized.
inline constexpr std::size_t kMaxBody = 65535;

struct Response {
  int status = 0;
  std::string content_type;
  std::vector<std::uint8_t> body;
  bool oversized = false;
};

class Session {
 public:
  class Events {
   public:
    virtual ~Events() = default;
    // The stream ended: `error_code` 0 when it closed normally, else the
    // HTTP/2 error code of its reset (REFUSED_STREAM = 7 means never processed).
    virtual void on_stream_closed(std::int32_t stream_id, Response response, std::uint32_t error_code) = 0;
    // The server stops taking new streams; those above `last_stream_id` are refused.
    virtual void on_goaway(std::int32_t last_stream_id) = 0;
  };

  // nullptr when nghttp2 cannot create the session.
  static std::unique_ptr<Session> make(Events& events);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues a POST; returns the stream id, or a negative nghttp2 error code.
  std::int32_t submit_post(std::string_view authority, std::string_view path, std::string_view content_type,
                           std::vector<std::uint8_t> body);
  // Resets a stream whose caller has given up.
  void cancel(std::int32_t stream_id);
  // Feeds bytes read from the connection; false on a fatal protocol error.
  bool receive(std::span<const std::uint8_t> bytes);
  // Whether there is anything to send (acknowledgements, window updates).
  bool wants_write() const noexcept;
  // Appends whatever is ready to send; false on a fatal error.
  bool drain(std::vector<std::uint8_t>& out);
  // The text of the last fatal error.
  const std::string& error() const noexcept { return error_; }

 private:
  struct Stream;
  explicit Session(Events& events);
  friend struct Callbacks;

  Events& events_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string error_;
};

}  // namespace tarndns::resolver::h2
