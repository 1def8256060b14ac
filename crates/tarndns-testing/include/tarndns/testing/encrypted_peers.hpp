#pragma once
// Encrypted DNS peers on free 127.0.0.1 ports, serving fixed A records under
// dns.test: unbound for DNS over TLS and over HTTPS (and plain UDP), and the
// DoQ test server for DNS over QUIC (no Debian server speaks DoQ).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tarndns/testing/process.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace tarndns::testing {

// name → IPv4 address
using Answers = std::vector<std::pair<std::string, std::string>>;

struct UnboundOptions {
  std::filesystem::path cert, key;
  Answers answers;  // local data, names under dns.test
  std::string http_endpoint = "/dns-query";
  int threads = 1;
  int incoming_tcp = 100;
  int http_streams = 100;
  std::string extra;      // further lines for the server section
  int start_polls = 200;  // 25 ms apart, until the TLS and HTTPS ports accept
};

class UnboundPeer {
 public:
  // Writes the configuration and starts unbound; ready() tells whether it
  // came up.
  explicit UnboundPeer(UnboundOptions options);

  // Starts unbound (again, on the same ports); true once both the TLS and
  // the HTTPS port accept.
  bool start();
  void stop() { proc.stop(); }
  bool ready() const { return tcp_accepts(tls_port) && tcp_accepts(https_port); }

  TempDir dir{"enc"};
  std::uint16_t tls_port = 0, https_port = 0, udp_port = 0;
  std::filesystem::path conf;
  Process proc;

 private:
  int start_polls_;
};

// The DoQ test server; it prints "PORT <n>" once it listens and "CONN" for
// each connection it accepts (readable through proc.read_line).
class DoqPeer {
 public:
  DoqPeer(const std::filesystem::path& program, const std::filesystem::path& cert,
          const std::filesystem::path& key, const Answers& answers, std::vector<std::string> extra = {});

  Process proc;
  std::uint16_t port = 0;  // 0 when it did not start
};

}  // namespace tarndns::testing
