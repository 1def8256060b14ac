// DNS over UDP: a fresh socket per query, so every query leaves from its own
// ephemeral port chosen by the operating system, and a wait that ignores
// everything but the answer to this very query from this very server.
//
// The exchange runs in the caller's coroutine, with no strand, timer or
// runtime registration of its own (see Poller below).

#include <sys/epoll.h>
#include <sys/socket.h>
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

// The waits of one channel's exchanges. Each socket is watched one-shot
// by an epoll set of the channel's own, which the runtime watches as one
// descriptor: a wake-up serves every socket that became readable, and no
// socket costs the runtime a registration. Waiting exchanges are also kept
// in deadline order under one timer, which ends an overdue exchange by
// shutting down the reading side of its socket; that makes it readable, so
// its wait ends and the exchange sees the mark its deadline left.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  // Listed (guarded by mutex_) while its exchange lives.
  struct Waiter : DeadlineNode<Waiter> {
    int fd = -1;
    bool in_set = false;                        // added to the epoll set; guarded by mutex_
    std::atomic<bool> expired{false};           // set once, before the wake-up
    std::move_only_function<void(int)> resume;  // while waiting; guarded by mutex_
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

  int epoll_fd() { return set_.native_handle(); }
  asio::any_io_executor executor() { return set_.get_executor(); }

  void add(Waiter& w) {
    std::lock_guard lock(mutex_);
    pending_.insert(w);
    if (alarm_.needs(w.deadline)) arm_timer(w.deadline);
  }

  // After this the waiter's socket may be closed: nobody here knows it.
  void remove(Waiter& w) noexcept {
    std::lock_guard lock(mutex_);
    pending_.erase(w);
    expired_.erase(w);
  }

  // Starts waiting for `w.fd` to become readable; `resume(0)` runs once it
  // is, on some thread of the runtime. The moment the socket is armed the
  // exchange may go on elsewhere: nothing of it is touched after that.
  void wait(Waiter& w, std::move_only_function<void(int)> resume) {
    int op;
    {
      std::lock_guard lock(mutex_);
      w.resume = std::move(resume);
      ++waiting_;
      if (!polling_) poll();
      // Decided under the lock: the exchange may next wait from another
      // thread, which learns of this one only through the lock.
      op = w.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      w.in_set = true;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &w;
    if (::epoll_ctl(epoll_fd(), op, w.fd, &ev) == 0) return;
    // Not armed, so still ours: the failure is handed over through the runtime.
    const int error = errno;
    std::move_only_function<void(int)> failed;
    {
      std::lock_guard lock(mutex_);
      failed = std::move(w.resume);
      w.resume = nullptr;
      --waiting_;
    }
    asio::post(set_.get_executor(), [f = std::move(failed), error]() mutable { f(error); });
  }

 private:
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

  void serve() {
    std::array<epoll_event, 64> events;
    int n;
    do n = ::epoll_wait(epoll_fd(), events.data(), static_cast<int>(events.size()), 0);
    while (n < 0 && errno == EINTR);
    std::array<std::move_only_function<void(int)>, 64> ready;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      polling_ = false;
      for (int i = 0; i < n; ++i) {
        auto* w = static_cast<Waiter*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (!w->resume) continue;
        ready[count++] = std::move(w->resume);
        w->resume = nullptr;
        --waiting_;
      }
      // Armed again before the exchanges go on, so another thread can
      // serve the next sockets meanwhile.
      if (waiting_ > 0) poll();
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
      for (auto* list : {&pending_, &expired_})
        list->for_each([&](Waiter& w) {
          if (w.resume) dropped.push_back(std::move(w.resume)), w.resume = nullptr;
        });
      waiting_ = 0;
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
    std::lock_guard lock(mutex_);
    if (!alarm_.fired(generation)) return;
    const auto now = Clock::now();
    while (Waiter* w = pending_.pop_due(now)) {
      expired_.push_back(*w);
      w->expired.store(true, std::memory_order_release);
      // The socket reads as shut from now on, which ends its wait.
      ::shutdown(w->fd, SHUT_RD);
    }
    if (!pending_.empty()) arm_timer(pending_.front()->deadline);
  }

  std::mutex mutex_;
  DeadlineList<Waiter> pending_;  // by deadline
  DeadlineList<Waiter> expired_;  // shut, until their exchanges end
  std::size_t waiting_ = 0;
  bool polling_ = false;
  asio::posix::stream_descriptor set_;
  asio::steady_timer timer_;
  DeadlineAlarm alarm_;
};

// One exchange's socket and its place with the poller (also when the
// coroutine is destroyed while it waits; hence the shared hold).
class Exchange {
 public:
  Exchange(std::shared_ptr<Poller> poller, int fd, Clock::time_point deadline) : poller_(std::move(poller)) {
    waiter_.fd = fd;
    waiter_.deadline = deadline;
    poller_->add(waiter_);
  }
  ~Exchange() {
    poller_->remove(waiter_);
    ::close(waiter_.fd);  // also leaves the epoll set
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  bool expired() const noexcept { return waiter_.expired.load(std::memory_order_acquire); }
  // The errno of a failed send, else 0.
  int send_error() const noexcept { return send_error_; }

  // Sends `query` and waits until the socket is readable (or shut by the
  // deadline); 0, or the errno of a failure to wait. Inside an I/O burst the
  // send leaves with the burst's other sends, and the wait is armed only
  // then. The caller goes on through its own executor (a strand stays a
  // strand), inline when the poller already runs there.
  asio::awaitable<int> send_and_wait(std::span<const std::uint8_t> query) {
    query_ = query;
    return asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
        [this](auto handler) {
          resume_ = [h = std::move(handler)](int error) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(ex, [h = std::move(h), error]() mutable { std::move(h)(error); });
          };
          auto* burst = core::IoBurst::current();
          if (burst == nullptr || !burst->add(&Exchange::send_queued, this)) send_now();
        },
        asio::use_awaitable);
  }

  // Waits until the socket is readable again (after an ignored datagram).
  asio::awaitable<int> readable() {
    return asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
        [this](auto handler) {
          poller_->wait(waiter_, [h = std::move(handler)](int error) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(ex, [h = std::move(h), error]() mutable { std::move(h)(error); });
          });
        },
        asio::use_awaitable);
  }

 private:
  static void send_queued(void* self) noexcept { static_cast<Exchange*>(self)->send_now(); }

  void send_now() noexcept {
    // A fresh socket has its whole send buffer free: the send never waits.
    ssize_t sent;
    do sent = ::send(waiter_.fd, query_.data(), query_.size(), 0);
    while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
      poller_->wait(waiter_, std::move(resume_));
      return;
    }
    send_error_ = errno;
    // Never resumed inside its own initiation: through the runtime.
    asio::post(poller_->executor(), [f = std::move(resume_)]() mutable { f(0); });
  }

 private:
  std::shared_ptr<Poller> poller_;
  Poller::Waiter waiter_;
  std::span<const std::uint8_t> query_;
  std::move_only_function<void(int)> resume_;  // until the send is made
  int send_error_ = 0;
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

class UdpChannel final : public Channel {
 public:
  UdpChannel(asio::any_io_executor ex, const NameServer& server)
      : server_(server.address, server.port), poller_(Poller::make(std::move(ex), poller_error_)) {}

  asio::awaitable<Result> exchange(Wire query, Clock::time_point deadline) override {
    if (!poller_) co_return std::unexpected(other("udp socket: " + poller_error_.message()));
    const int fd = ::socket(server_.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::unexpected(other_errno("udp socket: ", errno));
    Exchange x(poller_, fd, deadline);  // owns the socket from here
    // Connecting binds the socket to a fresh ephemeral port of the kernel's
    // choosing; a connected socket only hears its server, and hears ICMP errors.
    if (::connect(fd, static_cast<const sockaddr*>(server_.data()), static_cast<socklen_t>(server_.size())) !=
        0)
      co_return std::unexpected(other_errno("udp socket: ", errno));
    bool first = true;
    for (;;) {
      const int wait_error = first ? co_await x.send_and_wait(query) : co_await x.readable();
      first = false;
      if (x.send_error() != 0) co_return std::unexpected(other_errno("udp send: ", x.send_error()));
      if (wait_error != 0) co_return std::unexpected(other_errno("udp receive: ", wait_error));
      // Read every datagram waiting; each is copied out at its own size.
      auto& buffer = receive_buffer();
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof(from);
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
          const int error = errno;
          if (error == EINTR) continue;
          if (error == EAGAIN || error == EWOULDBLOCK) break;
          if (error == ECONNREFUSED)
            co_return std::unexpected(ChannelError{ChannelError::Kind::Other,
                                                   "connection refused by name server",
                                                   FailureCause::ConnectionRefused});
          co_return std::unexpected(other_errno("udp receive: ", error));
        }
        // A datagram larger than any DNS message is not an answer.
        if (static_cast<std::size_t>(n) > buffer.size()) continue;
        // Anything that is not the answer to this query is ignored; the real
        // answer may still come before the deadline.
        std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        if (same_peer(from, from_length, server_) && answer_matches(query, datagram))
          co_return Wire(datagram.begin(), datagram.end());
      }
      if (x.expired()) break;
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
