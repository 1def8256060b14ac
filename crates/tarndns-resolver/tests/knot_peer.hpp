#pragma once
// A knotd authoritative server on 127.0.0.1 for integration tests: zone
// files and knot.conf in a temporary directory, a free port, started and
// waited for until it answers, killed (and reaped) when the peer goes.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tarndns::resolver::testing {

// A port that is free for both UDP and TCP on 127.0.0.1 right now.
inline std::uint16_t free_port() {
  for (int tries = 0; tries < 50; ++tries) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    ::bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len);
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    int ok = ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::uint16_t port = ntohs(sa.sin_port);
    ::close(t);
    ::close(u);
    if (ok == 0) return port;
  }
  return 0;
}

class KnotPeer {
 public:
  // `zones`: domain → zone file text. A zone listed with empty text gets no
  // file, so knotd answers SERVFAIL for it.
  explicit KnotPeer(const std::map<std::string, std::string>& zones) {
    char tmpl[] = "/tmp/tarndns-knot-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = free_port();
    std::filesystem::create_directory(dir_ / "db");
    std::ofstream conf(dir_ / "knot.conf");
    conf << "server:\n  rundir: \"" << dir_.string() << "\"\n  listen: 127.0.0.1@" << port_
         << "\n  udp-workers: 1\n  tcp-workers: 1\n  background-workers: 1\n"
         << "database:\n  storage: \"" << (dir_ / "db").string() << "\"\n"
         << "log:\n  - target: stderr\n    any: critical\n"
         << "template:\n  - id: default\n    storage: \"" << dir_.string() << "\"\n    file: \"%s.zone\"\n"
         << "zone:\n";
    for (auto& [domain, text] : zones) {
      conf << "  - domain: " << domain << "\n";
      // knotd names the root zone's file ".zone".
      if (!text.empty()) std::ofstream(dir_ / ((domain == "." ? "" : domain) + ".zone")) << text;
    }
    conf.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/knotd", "knotd", "-c", (dir_ / "knot.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  ~KnotPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::uint16_t port() const noexcept { return port_; }

  // Waits until start-up is complete (knotd opens its control socket last;
  // its listening sockets may be set up anew before that) and the server
  // answers a query for the SOA of `zone`.
  bool wait_ready(const std::string& zone, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(dir_ / "knot.sock") && answers(zone)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  bool answers(const std::string& zone) {
    std::string cmd = "kdig +time=1 +tries=1 +short @127.0.0.1 -p " + std::to_string(port_) + " " + zone +
                      " SOA 2>/dev/null | grep -v '^;' | grep -q .";
    return std::system(cmd.c_str()) == 0;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarndns::resolver::testing
