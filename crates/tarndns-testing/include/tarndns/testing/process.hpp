#pragma once
// Child processes and ports for peers on 127.0.0.1: a free port, a check
// that something accepts on one, and a child process that is killed (and
// reaped) when its owner goes away or the test process dies.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarndns::testing {

// Runs `cmd` through the shell with its output discarded; true on exit 0.
bool sh(const std::string& cmd);

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to 127.0.0.1:port, port
// 0 meaning any free one; `port` is set to the port bound. -1 when the bind
// fails.
int bind_loopback(int type, std::uint16_t& port);

// A port on 127.0.0.1 that is free for both UDP and TCP right now (found
// with a socket of `type`, which then is released); 0 when none is found.
std::uint16_t free_port(int type);

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool tcp_accepts(std::uint16_t port);

// A child process, killed (and reaped) when this goes away; it also dies
// with the thread that started it, even when the test crashes.
class Process {
 public:
  struct Output {
    bool capture_stdout = false;  // readable through read_line()
    bool keep_stderr = false;     // else both go to /dev/null
  };

  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)) {}
  Process& operator=(Process&& o) noexcept;
  ~Process() { stop(); }

  // Starts argv[0] (looked up on PATH). A Process without pid when the start
  // fails before the fork.
  static Process start(const std::vector<std::string>& argv, bool capture_stdout);
  static Process start(const std::vector<std::string>& argv, Output output);

  pid_t pid() const noexcept { return pid_; }
  // Whether the child is still there (reaps it when it has exited).
  bool running();

  // Reads one line of standard output, waiting at most `timeout`.
  std::string read_line(std::chrono::milliseconds timeout);

  // SIGTERM, up to two seconds to exit, then SIGKILL.
  void stop();
  // SIGKILL at once.
  void kill();

 private:
  void reap_after(int signal, int polls);

  pid_t pid_ = -1;
  int out_ = -1;  // its standard output, when captured
};

}  // namespace tarndns::testing
