// DNS over UDP: every query leaves from an ephemeral port of its own that
// the operating system chose for it, and waits for nothing but the answer
// to this very query from this very server.
//
// The exchange runs in the caller's coroutine, with no strand, timer or
// runtime registration of its own (see Poller below).

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "deadline_list.hpp"
#include "query_wire.hpp"
#include "tarndns/core/io_burst.hpp"
#include "tarndns/resolver/channel.hpp"

namespace tarndns::resolver {
namespace {

using asio::ip::udp;
using Result = std::expected<Wire, ChannelError>;

ChannelError other(std::string text) { return {ChannelError::Kind::Other, std::move(text)}; }
ChannelError other_errno(std::string_view what, int error) {
  return other(std::string(what) + std::system_category().message(error));
}

// The sockets and the waits of one channel. Each socket is watched, edge-
// triggered, by an epoll set of the channel's own from when it is made until
// it is closed; the runtime watches the set as one descriptor, so a wake-up
// serves every socket that became readable and no socket costs the runtime
// a registration. A socket whose exchange ended with its answer is kept for
// the next one: disconnected, it has no port until that exchange's send
// makes the kernel pick a fresh one, so every query still leaves from a
// port of its own. A socket that failed or timed out is closed.
//
// Sockets are never connected: the send that binds one to its port also
// carries the query, which spares a call per query. So the kernel does not
// sort out other senders' datagrams; every datagram read is checked
// against the server asked, its id and its question, as a connected socket
// would need too, and the ICMP errors a connected socket would report are
// asked for (IP_RECVERR).
//
// Waiting exchanges are also kept in deadline order under one timer, which
// marks an overdue exchange and wakes its wait.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  // A socket, registered once. Kept (never freed) while the poller lives,
  // so an event that comes late for it wakes a wait spuriously at worst.
  struct Socket {
    int fd = -1;
    Socket* next = nullptr;  // in the idle or spare list; guarded by mutex_
    // Guarded by mutex_:
    std::move_only_function<void(int)> resume;  // while an exchange waits on it
    bool ready = false;                         // readable while nobody waited
  };
  // Listed (guarded by mutex_) while its exchange lives.
  struct Waiter : DeadlineNode<Waiter> {
    Socket* socket = nullptr;
    std::atomic<bool> expired{false};  // set once, before the wake-up
  };

  static std::shared_ptr<Poller> make(asio::any_io_executor ex, std::error_code& ec) {
    int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
      ec.assign(errno, std::system_category());
      return nullptr;
    }
    return std::make_shared<Poller>(std::move(ex), epfd);
  }

  Poller(asio::any_io_executor ex, int epfd) : set_(ex, epfd), timer_(ex) {}
  ~Poller() {
    for (Socket* s = idle_; s != nullptr; s = s->next) ::close(s->fd);
  }

  int epoll_fd() { return set_.native_handle(); }
  asio::any_io_executor executor() { return set_.get_executor(); }

  // A socket for one exchange with a server of `family`, or the errno. It
  // has no port yet: the exchange's first send binds it to a fresh
  // ephemeral port of the kernel's choosing.
  std::expected<Socket*, int> open(int family) {
    Socket* s = nullptr;
    {
      std::lock_guard lock(mutex_);
      // The set is watched from before the query leaves until its socket
      // is given back, so no readiness can come while nobody watches.
      ++open_;
      if (!polling_) poll();
      if (idle_ != nullptr) {
        s = idle_;
        idle_ = s->next;
        --idle_count_;
      }
    }
    if (s == nullptr) {
      auto made = make_socket(family);
      if (!made) {
        std::lock_guard lock(mutex_);
        closed_one();
        return std::unexpected(made.error());
      }
      s = *made;
    }
    return s;
  }

  // Ends a socket's exchange: `keep` (its answer came and nothing else is
  // queued) unbinds it (a disconnect gives back a port the kernel chose),
  // and keeps it for another exchange; else, or when enough are kept, it
  // is closed.
  void give_back(Socket& s, bool keep) noexcept {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    keep = keep && ::connect(s.fd, &unspecified, sizeof(unspecified)) == 0;
    std::lock_guard lock(mutex_);
    s.ready = false;
    closed_one();
    if (keep && idle_count_ < kMaxIdle) {
      s.next = idle_;
      idle_ = &s;
      ++idle_count_;
      return;
    }
    ::close(s.fd);  // also leaves the epoll set
    s.fd = -1;
    s.next = spare_;
    spare_ = &s;
  }

  void add(Waiter& w) {
    std::lock_guard lock(mutex_);
    pending_.insert(w);
    if (alarm_.needs(w.deadline)) arm_timer(w.deadline);
  }

  void remove(Waiter& w) noexcept {
    std::lock_guard lock(mutex_);
    pending_.erase(w);
  }

  // `resume(0)` runs once `s` may be readable (it may be woken spuriously),
  // on some thread of the runtime, or at once through the runtime when it
  // already was. The moment it is armed the exchange may go on elsewhere.
  void wait(Socket& s, std::move_only_function<void(int)> resume) {
    {
      std::lock_guard lock(mutex_);
      if (!s.ready) {
        s.resume = std::move(resume);
        if (!polling_) poll();
        return;
      }
      s.ready = false;
    }
    asio::post(set_.get_executor(), [f = std::move(resume)]() mutable { f(0); });
  }

 private:
  static constexpr std::size_t kMaxIdle = 128;

  std::expected<Socket*, int> make_socket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    // The socket stays unconnected (one send both binds it and sends), so
    // ICMP errors reach it only when asked for: a refusal then ends the
    // exchange at once, as on a connected socket.
    const int on = 1;
    const bool v6 = family == AF_INET6;
    if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof(on)) !=
        0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    Socket* s;
    {
      std::lock_guard lock(mutex_);
      if (spare_ != nullptr) {
        s = spare_;
        spare_ = s->next;
      } else {
        try {
          s = all_.emplace_back(std::make_unique<Socket>()).get();
        } catch (...) {
          ::close(fd);
          return std::unexpected(ENOMEM);
        }
      }
      s->fd = fd;
      s->next = nullptr;
      s->ready = false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.ptr = s;
    if (::epoll_ctl(epoll_fd(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int error = errno;
      std::lock_guard lock(mutex_);
      ::close(fd);
      s->fd = -1;
      s->next = spare_;
      spare_ = s;
      return std::unexpected(error);
    }
    return s;
  }

  // Under mutex_: one socket fewer in use. With none left the wait on the
  // set is let go, so a runtime with nothing else to do can end.
  void closed_one() {
    if (--open_ == 0 && polling_) {
      asio::error_code ignored;
      set_.cancel(ignored);
    }
  }

  // The runtime's wait on the epoll set. Dropped unrun, it means the runtime
  // is going away: the exchanges still waiting are dropped with it.
  struct Ready {
    std::shared_ptr<Poller> self;
    Ready(std::shared_ptr<Poller> p) : self(std::move(p)) {}
    Ready(Ready&&) noexcept = default;
    Ready& operator=(Ready&&) noexcept = default;
    ~Ready() {
      if (self) self->abandon();
    }
    void operator()(const asio::error_code&) {
      auto p = std::move(self);
      p->serve();
    }
  };

  // Under mutex_.
  void poll() {
    polling_ = true;
    set_.async_wait(asio::posix::stream_descriptor::wait_read, Ready(shared_from_this()));
  }

  // Under mutex_: the wait on `s`, to be resumed now, or (nobody waits) the
  // mark that it may be readable.
  std::move_only_function<void(int)> wake(Socket& s) {
    if (!s.resume) {
      s.ready = true;
      return nullptr;
    }
    auto resume = std::move(s.resume);
    s.resume = nullptr;
    return resume;
  }

  void serve() {
    {
      // Armed again before the set is read: a socket that becomes readable
      // after the read below ends this new wait, one that became readable
      // before it is in what the read returns. (The runtime watches the set
      // edge-triggered and forgets an edge that comes while nobody waits.)
      std::lock_guard lock(mutex_);
      polling_ = false;
      if (open_ > 0) poll();
    }
    std::array<epoll_event, 64> events;
    int n;
    do n = ::epoll_wait(epoll_fd(), events.data(), static_cast<int>(events.size()), 0);
    while (n < 0 && errno == EINTR);
    std::array<std::move_only_function<void(int)>, 64> ready;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < n; ++i)
        if (auto resume = wake(*static_cast<Socket*>(events[static_cast<std::size_t>(i)].data.ptr)))
          ready[count++] = std::move(resume);
    }
    // Queries the resumed exchanges send again leave together.
    core::IoBurst::Scope sends;
    for (std::size_t i = 0; i < count; ++i) ready[i](0);
  }

  void abandon() noexcept {
    std::vector<std::move_only_function<void(int)>> dropped;
    {
      std::lock_guard lock(mutex_);
      polling_ = false;
      for (auto& s : all_)
        if (s->resume) dropped.push_back(std::move(s->resume)), s->resume = nullptr;
    }
    // Destroying them destroys their coroutines, which take the lock.
    dropped.clear();
  }

  // Under mutex_. A wait made stale by a newer arming does nothing.
  void arm_timer(Clock::time_point at) {
    const std::uint64_t generation = alarm_.arm(at);
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this(), generation](const asio::error_code&) { self->fire(generation); });
  }

  void fire(std::uint64_t generation) {
    std::vector<std::move_only_function<void(int)>> ready;
    {
      std::lock_guard lock(mutex_);
      if (!alarm_.fired(generation)) return;
      const auto now = Clock::now();
      while (Waiter* w = pending_.pop_due(now)) {
        w->expired.store(true, std::memory_order_release);
        if (auto resume = wake(*w->socket)) ready.push_back(std::move(resume));
      }
      if (!pending_.empty()) arm_timer(pending_.front()->deadline);
    }
    for (auto& resume : ready) resume(0);
  }

  std::mutex mutex_;
  DeadlineList<Waiter> pending_;  // by deadline
  std::vector<std::unique_ptr<Socket>> all_;
  Socket* idle_ = nullptr;   // disconnected, open, for the next exchanges
  Socket* spare_ = nullptr;  // closed, for the next socket made
  std::size_t idle_count_ = 0;
  std::size_t open_ = 0;  // sockets in use by exchanges
  bool polling_ = false;
  asio::posix::stream_descriptor set_;
  asio::steady_timer timer_;
  DeadlineAlarm alarm_;
};

// One exchange's socket and its place with the poller (also when the
// coroutine is destroyed while it waits; hence the shared hold).
class Exchange {
 public:
  Exchange(std::shared_ptr<Poller> poller, Poller::Socket& socket, const udp::endpoint& server,
           Clock::time_point deadline)
      : poller_(std::move(poller)), server_(server) {
    waiter_.socket = &socket;
    waiter_.deadline = deadline;
    poller_->add(waiter_);
  }
  ~Exchange() {
    poller_->remove(waiter_);
    poller_->give_back(*waiter_.socket, answered_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int fd() const noexcept { return waiter_.socket->fd; }
  bool expired() const noexcept { return waiter_.expired.load(std::memory_order_acquire); }
  // The errno of a failed send, else 0.
  int send_error() const noexcept { return send_error_; }
  // The answer came and nothing else waits on the socket: it may be kept.
  void answered() noexcept { answered_ = true; }

  // Sends `query` and waits until the socket may be readable (or the
  // deadline passed). Inside an I/O burst the send leaves with the burst's
  // other sends, and the wait is armed only then. The caller goes on
  // through its own executor (a strand stays a strand), inline when the
  // poller already runs there.
  asio::awaitable<void> send_and_wait(std::span<const std::uint8_t> query) {
    query_ = query;
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          resume_ = resumer(std::move(handler));
          auto* burst = core::IoBurst::current();
          if (burst == nullptr || !burst->add(&Exchange::send_queued, this)) send_now();
        },
        asio::use_awaitable);
  }

  // Waits until the socket may be readable again (after it read empty).
  asio::awaitable<void> readable() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { poller_->wait(*waiter_.socket, resumer(std::move(handler))); },
        asio::use_awaitable);
  }

 private:
  template <class Handler>
  static std::move_only_function<void(int)> resumer(Handler handler) {
    return [h = std::move(handler)](int) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, [h = std::move(h)]() mutable { std::move(h)(); });
    };
  }

  static void send_queued(void* self) noexcept { static_cast<Exchange*>(self)->send_now(); }

  void send_now() noexcept {
    // A socket with no other query has its whole send buffer free: the
    // send never waits. Sent from a socket without a port, it binds it to
    // a fresh ephemeral one the kernel picks at random (as a connect would,
    // one call sooner).
    ssize_t sent;
    do
      sent = ::sendto(fd(), query_.data(), query_.size(), 0, static_cast<const sockaddr*>(server_.data()),
                      static_cast<socklen_t>(server_.size()));
    while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
      poller_->wait(*waiter_.socket, std::move(resume_));
      return;
    }
    send_error_ = errno;
    // Never resumed inside its own initiation: through the runtime.
    asio::post(poller_->executor(), [f = std::move(resume_)]() mutable { f(0); });
  }

  std::shared_ptr<Poller> poller_;
  const udp::endpoint& server_;  // the channel's, which outlives the exchange
  Poller::Waiter waiter_;
  std::span<const std::uint8_t> query_;
  std::move_only_function<void(int)> resume_;  // until the send is made
  int send_error_ = 0;
  bool answered_ = false;
};

// Room for two of the largest datagrams: an answer and whatever follows it,
// read in one call. Used between two waits only, so one pair per thread does.
struct ReceiveBuffers {
  static constexpr std::size_t kSize = 65536;
  std::array<std::array<std::uint8_t, kSize>, 2> data;
  std::array<sockaddr_storage, 2> from;
  std::array<iovec, 2> iov;
  std::array<mmsghdr, 2> headers;

  // Reads up to two datagrams; their count, or -1 with errno.
  int receive(int fd) noexcept {
    for (std::size_t i = 0; i < 2; ++i) {
      iov[i] = {data[i].data(), kSize};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &from[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do n = ::recvmmsg(fd, headers.data(), 2, MSG_DONTWAIT, nullptr);
    while (n < 0 && errno == EINTR);
    return n;
  }
};

ReceiveBuffers& receive_buffers() {
  thread_local ReceiveBuffers buffers;
  return buffers;
}

bool same_peer(const sockaddr_storage& from, socklen_t length, const udp::endpoint& server) noexcept {
  return length == server.size() && std::memcmp(&from, server.data(), length) == 0;
}

class UdpChannel final : public Channel {
 public:
  UdpChannel(asio::any_io_executor ex, const NameServer& server)
      : server_(server.address, server.port), poller_(Poller::make(std::move(ex), poller_error_)) {}

  asio::awaitable<Result> exchange(Wire query, Clock::time_point deadline) override {
    if (!poller_) co_return std::unexpected(other("udp socket: " + poller_error_.message()));
    auto socket = poller_->open(server_.protocol().family());
    if (!socket) co_return std::unexpected(other_errno("udp socket: ", socket.error()));
    Exchange x(poller_, **socket, server_, deadline);  // gives the socket back at the end
    co_await x.send_and_wait(query);
    if (x.send_error() != 0) co_return std::unexpected(other_errno("udp send: ", x.send_error()));
    for (;;) {
      // Read every datagram waiting, two at a time; each answer is copied
      // out at its own size.
      auto& buffers = receive_buffers();
      for (;;) {
        const int n = buffers.receive(x.fd());
        if (n < 0) {
          const int error = errno;
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          if (error == ECONNREFUSED)
            co_return std::unexpected(ChannelError{ChannelError::Kind::Other,
                                                   "connection refused by name server",
                                                   FailureCause::ConnectionRefused});
          co_return std::unexpected(other_errno("udp receive: ", error));
        }
        for (int i = 0; i < n; ++i) {
          const auto at = static_cast<std::size_t>(i);
          const auto& header = buffers.headers[at];
          // A datagram larger than any DNS message is not an answer.
          if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
          // Anything that is not the answer to this query is ignored; the
          // real answer may still come before the deadline.
          std::span<const std::uint8_t> datagram(buffers.data[at].data(), header.msg_len);
          if (!same_peer(buffers.from[at], header.msg_hdr.msg_namelen, server_) ||
              !answer_matches(query, datagram))
            continue;
          // The socket is kept only when nothing else was queued behind it.
          if (n < 2) x.answered();
          co_return Wire(datagram.begin(), datagram.end());
        }
        if (n < 2) break;  // read empty
      }
      if (x.expired()) break;
      co_await x.readable();
    }
    co_return std::unexpected(
        ChannelError{ChannelError::Kind::Timeout, "request timed out", FailureCause::Timeout});
  }

  void close() override {}  // nothing outlives an exchange; the poller stops by itself

 private:
  udp::endpoint server_;
  std::error_code poller_error_;
  std::shared_ptr<Poller> poller_;
};

}  // namespace

std::shared_ptr<Channel> make_udp_channel(asio::any_io_executor ex, const NameServer& server) {
  return std::make_shared<UdpChannel>(std::move(ex), server);
}

}  // namespace tarndns::resolver
