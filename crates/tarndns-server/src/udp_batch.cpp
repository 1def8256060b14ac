/*
 * Moves up to kBatchSize datagrams per system call through recvmmsg and sendmmsg, each slot
 * pairing a fixed buffer, an address and an iovec. ReceiveBatch::receive rebuilds every header
 * before the call, then datagram, peer and cut read slot i back. SendBatch::add copies a response
 * into the next free slot, and flush empties the batch whatever was sent.
 */
#include "udp_batch.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace tarndns::server {

// Every header is rebuilt on each call because the kernel overwrites msg_namelen, msg_flags and
// msg_len in the slots it fills.
int ReceiveBatch::receive(int fd) {
  for (std::size_t i = 0; i < kBatchSize; ++i) {
    vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_name = &addresses[i];
    headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  while (true) {
    const int n = ::recvmmsg(fd, headers.data(), kBatchSize, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // Nothing queued returns 0, so the caller waits for readability instead of failing.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

asio::ip::udp::endpoint ReceiveBatch::peer(std::size_t i) const {
  asio::ip::udp::endpoint endpoint;
  // Clamped so that an address longer than the endpoint's storage cannot overflow it.
  const std::size_t length = std::min<std::size_t>(headers[i].msg_hdr.msg_namelen, endpoint.capacity());
  std::memcpy(endpoint.data(), &addresses[i], length);
  endpoint.resize(length);
  return endpoint;
}

bool SendBatch::add(std::span<const std::uint8_t> wire, const asio::ip::udp::endpoint& peer) {
  if (count_ == kBatchSize || wire.size() > kSendBufferSize || peer.size() > sizeof(sockaddr_storage))
    return false;
  std::memcpy(buffers_[count_].data(), wire.data(), wire.size());
  std::memcpy(&addresses_[count_], peer.data(), peer.size());
  vectors_[count_] = iovec{buffers_[count_].data(), wire.size()};
  headers_[count_] = mmsghdr{};
  headers_[count_].msg_hdr.msg_name = &addresses_[count_];
  headers_[count_].msg_hdr.msg_namelen = static_cast<socklen_t>(peer.size());
  headers_[count_].msg_hdr.msg_iov = &vectors_[count_];
  headers_[count_].msg_hdr.msg_iovlen = 1;
  ++count_;
  return true;
}

void SendBatch::flush() {
  std::size_t done = 0;
  int full_waits = 0;
  while (done < count_) {
    const int n = ::sendmmsg(fd_, headers_.data() + done, static_cast<unsigned>(count_ - done), 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket gets at most three 50 ms POLLOUT waits per flush; after that, a further EAGAIN
    // ends the loop.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && full_waits++ < 3) {
      pollfd waiter{fd_, POLLOUT, 0};
      ::poll(&waiter, 1, 50);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ++done;  // this datagram cannot go (e.g. its peer is unreachable); try the rest
      continue;
    }
    break;
  }
  count_ = 0;
}

}  // namespace tarndns::server
