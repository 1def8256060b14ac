/*
 * Helpers for tests that drive child programs: shell commands with output discarded, a loopback
 * port free on both TCP and UDP, a TCP connect probe, and Process. A Process forks and execs a
 * program, optionally pipes its stdout back to be read line by line, and owns pid_ and the read
 * end out_. stop and kill send a signal, reap the child and close the pipe, leaving both at -1 so
 * a second call does nothing; moving into a Process stops the child it held first.
 */
#include "tarndns/testing/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tarndns::testing {

// True only when the command exits 0; all of its output is discarded.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// `port` goes in as the port to ask for (0 lets the kernel choose) and comes out as the one bound;
// returns the bound socket, or -1 with the socket closed.
int bind_loopback(int type, std::uint16_t& port) {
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

// Takes a kernel-chosen port for `type`, then checks that the same number also binds for the other
// protocol; both sockets are closed before the port is returned. Returns 0 after 50 failed tries.
std::uint16_t free_port(int type) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::uint16_t port = 0;
    const int fd = bind_loopback(type, port);
    if (fd < 0) continue;
    // Both protocols free, so a peer may take either.
    const int other = bind_loopback(type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM, port);
    ::close(fd);
    if (other >= 0) {
      ::close(other);
      return port;
    }
  }
  return 0;
}

// Connects once and closes; true means something accepted on that loopback port at that moment.
bool tcp_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Process& Process::operator=(Process&& o) noexcept {
  // Stopping first ends and reaps the child this Process held; the source is left at -1 so it no
  // longer touches the moved child or pipe.
  stop();
  pid_ = std::exchange(o.pid_, -1);
  out_ = std::exchange(o.out_, -1);
  return *this;
}

Process Process::start(const std::vector<std::string>& argv, bool capture_stdout) {
  return start(argv, Output{capture_stdout, false});
}

Process Process::start(const std::vector<std::string>& argv, Output output) {
  int pipefd[2] = {-1, -1};
  if (output.capture_stdout && ::pipe(pipefd) != 0) return {};
  // Everything the child needs is made before fork: other threads may hold
  // the allocator's lock at that moment.
  std::vector<char*> args;
  // The pointers point into `argv`'s strings, which the child's copy of memory keeps valid up to
  // execvp.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Process p;
  // A failed fork leaves pid_ at -1, which running() and the stop paths treat as no child.
  p.pid_ = ::fork();
  if (p.pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, even when it crashes
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(output.capture_stdout ? pipefd[1] : devnull, 1);
    if (!output.keep_stderr) ::dup2(devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent closes its write end so read() sees end of file once the child exits.
  if (output.capture_stdout) {
    ::close(pipefd[1]);
    p.out_ = pipefd[0];
  }
  return p;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  // Reaps a child that has exited so it is not left a zombie; pid_ -1 makes later calls return
  // false at once.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Reads one byte at a time so nothing past the line break is taken from the pipe, and the next
// call starts at the next line. On timeout or end of file it returns what it has, without a break;
// with no pipe poll reports nothing and the call waits out the whole timeout.
std::string Process::read_line(std::chrono::milliseconds timeout) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char c;
  while (std::chrono::steady_clock::now() < until) {
    pollfd pfd{out_, POLLIN, 0};
    // 50 ms slices keep the deadline checked at least that often.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    if (::read(out_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Sends `signal`, then checks `polls` times 20 ms apart for the exit; stop gives SIGTERM about two
// seconds (100 polls) before SIGKILL and a blocking waitpid.
void Process::reap_after(int signal, int polls) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  for (int i = 0; i < polls; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Process::stop() {
  reap_after(SIGTERM, 100);
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void Process::kill() {
  // Zero polls: straight to SIGKILL and a blocking waitpid.
  reap_after(SIGKILL, 0);
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

}  // namespace tarndns::testing
