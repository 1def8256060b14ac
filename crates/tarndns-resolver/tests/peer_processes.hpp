#pragma once
// Peers on 127.0.0.1 for the encrypted-transport tests and benchmark, with
// nothing of GoogleTest: a throw-away PKI made with the openssl command,
// free ports, and child processes killed with their parent.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace enc {

namespace fs = std::filesystem;

inline constexpr char kHost[] = "dns.test";

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A temporary directory removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tarndns-enc-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A test CA, a certificate for dns.test signed by it, and one signed by a
// CA nobody trusts. SSL_CERT_FILE points at the test CA.
struct Pki {
  TempDir dir;
  fs::path ca, cert, key, rogue_cert, rogue_key;

  Pki() {
    const fs::path d = dir.path;
    ca = d / "ca.pem";
    cert = d / "server.pem";
    key = d / "server.key";
    rogue_cert = d / "rogue-server.pem";
    rogue_key = d / "rogue-server.key";
    make_ca(d / "ca", "TarnDNS Test CA");
    make_ca(d / "rogue", "Rogue CA");
    make_leaf(d / "ca", d / "server");
    make_leaf(d / "rogue", d / "rogue-server");
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }

  bool ok = true;  // every openssl step succeeded

 private:
  void make_ca(const fs::path& base, const std::string& cn) {
    const std::string b = base.string();
    ok = ok && sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + cn +
                   "' -keyout " + b + ".key -out " + b + ".pem -addext basicConstraints=critical,CA:TRUE"
                   " -addext keyUsage=critical,keyCertSign,cRLSign");
  }
  void make_leaf(const fs::path& ca_base, const fs::path& base) {
    const std::string c = ca_base.string(), b = base.string();
    ok = ok && sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + std::string(kHost) +
                   "' -keyout " + b + ".key -out " + b + ".csr");
    {
      std::ofstream ext(b + ".ext");
      ext << "subjectAltName=DNS:" << kHost << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    ok = ok && sh("openssl x509 -req -in " + b + ".csr -CA " + c + ".pem -CAkey " + c + ".key -CAcreateserial -days 2 "
                  "-extfile " + b + ".ext -out " + b + ".pem");
  }
};

// A socket of `type` bound to 127.0.0.1:port, port 0 meaning any free one;
// `port` is set to the port bound. -1 when the bind fails.
inline int bind_loopback(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A free port on 127.0.0.1 for the given socket type (bound once, released).
inline std::uint16_t free_port(int type) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::uint16_t port = 0;
    const int fd = bind_loopback(type, port);
    if (fd < 0) continue;
    ::close(fd);
    // Both protocols free, so a peer may take either.
    const int other = bind_loopback(type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM, port);
    if (other >= 0) {
      ::close(other);
      return port;
    }
  }
  return 0;
}

inline bool tcp_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process killed (and reaped) when this goes away.
struct Process {
  pid_t pid = -1;
  int out = -1;  // its standard output, when captured

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, -1)) {}
  Process& operator=(Process&& o) noexcept {
    stop();
    pid = std::exchange(o.pid, -1);
    out = std::exchange(o.out, -1);
    return *this;
  }
  ~Process() { stop(); }

  static Process start(const std::vector<std::string>& argv, bool capture_stdout) {
    int pipefd[2] = {-1, -1};
    if (capture_stdout && ::pipe(pipefd) != 0) return {};
    // Everything the child needs is made before fork: other threads may hold
    // the allocator's lock at that moment.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Process p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, even when it crashes
      if (capture_stdout) ::dup2(pipefd[1], 1);
      int devnull = ::open("/dev/null", O_RDWR);
      if (!capture_stdout) ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (capture_stdout) {
      ::close(pipefd[1]);
      p.out = pipefd[0];
    }
    return p;
  }

  // Reads one line of standard output, waiting at most `timeout`.
  std::string read_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + timeout;
    char c;
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{out, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      if (::read(out, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    if (out >= 0) ::close(out);
    out = -1;
  }
};

}  // namespace enc
