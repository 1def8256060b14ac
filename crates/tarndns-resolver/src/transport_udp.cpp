// DNS over UDP: a fresh socket per query, so every query leaves from its own
// ephemeral port chosen by the operating system, and a wait that ignores
// everything but the answer to this very query from this very server.
//
// The exchange runs in the caller's coroutine with no timer of its own: the
// transport keeps its exchanges in deadline order under one timer, which
// ends an overdue exchange by shutting down the reading side of its socket.
// That makes the socket readable, so the exchange's one wait wakes up,
// finds nothing to read and sees the mark its deadline left. No Asio object
// is ever touched from two threads.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "query_wire.hpp"
#include "tarndns/resolver/transport.hpp"

namespace tarndns::resolver {
namespace {

using asio::ip::udp;
using Result = std::expected<Wire, TransportError>;

TransportError other(std::string text) { return {TransportError::Kind::Other, std::move(text)}; }
TransportError other_errno(std::string_view what, int error) {
  return other(std::string(what) + std::system_category().message(error));
}

// The exchanges of one transport that wait for an answer, earliest deadline
// first, and the one timer that ends the overdue ones.
class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  struct Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    Clock::time_point deadline;
    int fd = -1;
    bool linked = false;                // guarded by the list's mutex
    std::atomic<bool> expired{false};   // set once, before the wake-up
  };

  explicit Deadlines(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  void add(Entry& e) {
    std::lock_guard lock(mutex_);
    // Deadlines come nearly in order: the place is found from the back.
    Entry* after = tail_;
    while (after != nullptr && after->deadline > e.deadline) after = after->prev;
    e.prev = after;
    e.next = after != nullptr ? after->next : head_;
    (e.next != nullptr ? e.next->prev : tail_) = &e;
    (after != nullptr ? after->next : head_) = &e;
    e.linked = true;
    if (!armed_ || e.deadline < armed_at_) arm(e.deadline);
  }

  // After this the entry's socket may be closed: the timer no longer knows it.
  void remove(Entry& e) noexcept {
    std::lock_guard lock(mutex_);
    if (e.linked) unlink(e);
  }

 private:
  void unlink(Entry& e) noexcept {
    (e.prev != nullptr ? e.prev->next : head_) = e.next;
    (e.next != nullptr ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    e.linked = false;
  }

  // Under mutex_. A wait made stale by a newer arming does nothing.
  void arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](const asio::error_code&) { self->fire(generation); });
  }

  void fire(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    armed_ = false;
    const auto now = Clock::now();
    while (head_ != nullptr && head_->deadline <= now) {
      Entry& e = *head_;
      unlink(e);
      e.expired.store(true, std::memory_order_release);
      // The socket reads as shut from now on, which wakes its wait.
      ::shutdown(e.fd, SHUT_RD);
    }
    if (head_ != nullptr) arm(head_->deadline);
  }

  std::mutex mutex_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  std::uint64_t generation_ = 0;
};

// Holds an entry in the list for as long as it lives (also when the
// coroutine is destroyed while it waits, in whatever order a stopping
// runtime drops things: hence the shared hold on the list).
class Watched {
 public:
  Watched(std::shared_ptr<Deadlines> list, int fd, Clock::time_point deadline) : list_(std::move(list)) {
    entry_.fd = fd;
    entry_.deadline = deadline;
    list_->add(entry_);
  }
  ~Watched() { list_->remove(entry_); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool expired() const noexcept { return entry_.expired.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<Deadlines> list_;
  Deadlines::Entry entry_;
};

// Room for the largest datagram; used between two waits only, so one per
// thread does.
std::array<std::uint8_t, 65536>& receive_buffer() {
  thread_local std::array<std::uint8_t, 65536> buffer;
  return buffer;
}

bool same_peer(const sockaddr_storage& from, socklen_t length, const udp::endpoint& server) noexcept {
  return length == server.size() && std::memcmp(&from, server.data(), length) == 0;
}

class UdpTransport final : public Transport {
 public:
  UdpTransport(asio::any_io_executor ex, const NameServer& server)
      : ex_(ex), server_(server.address, server.port), deadlines_(std::make_shared<Deadlines>(std::move(ex))) {}

  asio::awaitable<Result> exchange(Wire query, Clock::time_point deadline) override {
    udp::socket sock(ex_);
    asio::error_code ec;
    sock.open(server_.protocol(), ec);
    if (ec) co_return std::unexpected(other("udp socket: " + ec.message()));
    const int fd = sock.native_handle();
    // Connecting binds the socket to a fresh ephemeral port of the kernel's
    // choosing; a connected socket only hears its server, and hears ICMP errors.
    if (::connect(fd, static_cast<const sockaddr*>(server_.data()), static_cast<socklen_t>(server_.size())) != 0)
      co_return std::unexpected(other_errno("udp socket: ", errno));
    // A fresh socket has its whole send buffer free: the send never waits.
    ssize_t sent;
    do sent = ::send(fd, query.data(), query.size(), MSG_DONTWAIT);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) co_return std::unexpected(other_errno("udp send: ", errno));

    // Declared after the socket, so it leaves the list before the socket closes.
    Watched watched(deadlines_, fd, deadline);
    for (;;) {
      auto [wait_ec] = co_await sock.async_wait(udp::socket::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (wait_ec) {
        if (watched.expired()) break;
        co_return std::unexpected(other("udp receive: " + wait_ec.message()));
      }
      // Read every datagram waiting; each is copied out at its own size.
      auto& buffer = receive_buffer();
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof(from);
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
          const int error = errno;
          if (error == EINTR) continue;
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          if (error == ECONNREFUSED) co_return std::unexpected(other("connection refused by name server"));
          co_return std::unexpected(other_errno("udp receive: ", error));
        }
        // A datagram larger than any DNS message, or one cut short, is not an answer.
        if (static_cast<std::size_t>(n) > buffer.size()) continue;
        // Anything that is not the answer to this query is ignored; the real
        // answer may still come before the deadline.
        std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        if (same_peer(from, from_length, server_) && answer_matches(query, datagram))
          co_return Wire(datagram.begin(), datagram.end());
      }
      if (watched.expired()) break;
    }
    co_return std::unexpected(TransportError{TransportError::Kind::Timeout, "request timed out"});
  }

  void close() override {}  // nothing outlives an exchange; the deadline timer stops by itself

 private:
  asio::any_io_executor ex_;
  udp::endpoint server_;
  std::shared_ptr<Deadlines> deadlines_;
};

}  // namespace

std::shared_ptr<Transport> make_udp_transport(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<UdpTransport>(std::move(ex), server);
}

}  // namespace tarndns::resolver
