#pragma once
// A knotd authoritative server on 127.0.0.1: zone files and knot.conf in a
// temporary directory, a free port, started and waited for until it
// answers, killed (and reaped) when the peer goes or the test dies.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "tarndns/testing/process.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace tarndns::testing {

class KnotPeer {
 public:
  // `zones`: domain → zone file text. A zone listed with empty text gets no
  // file, so knotd answers SERVFAIL for it.
  explicit KnotPeer(const std::map<std::string, std::string>& zones);
  ~KnotPeer();
  KnotPeer(const KnotPeer&) = delete;
  KnotPeer& operator=(const KnotPeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }

  // Waits until start-up is complete (knotd opens its control socket last;
  // its listening sockets may be set up anew before that) and the server
  // answers a query for the SOA of `zone`. False when knotd exits first.
  bool wait_ready(const std::string& zone, std::chrono::seconds limit = std::chrono::seconds(10));

 private:
  bool answers(const std::string& zone) const;

  TempDir dir_{"knot"};
  std::uint16_t port_ = 0;
  Process knotd_;
};

}  // namespace tarndns::testing
