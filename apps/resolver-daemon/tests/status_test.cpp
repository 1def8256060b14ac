// The status socket's file and its accept loop: what it clears from its
// path, what it removes at the end, and how it behaves when accepting fails.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarndns/core/log.hpp"
#include "tarndns/core/log_capture.hpp"
#include "tarndns/core/watch.hpp"
#include "tarndns/daemon/runtime.hpp"
#include "tarndns/daemon/status.hpp"
#include "tarndns/testing/temp_dir.hpp"

namespace tarndns::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool names_a_socket(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

sockaddr_un unix_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// A socket file with nobody behind it, as a daemon that was killed leaves.
void leave_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto addr = unix_address(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A connected client, or -1.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto addr = unix_address(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// No descriptor can be opened while this lives: the soft limit is the
// lowest free descriptor number.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

class StatusSocketTest : public ::testing::Test {
 protected:
  StatusSocketTest() {
    capture_ = std::make_shared<core::log::CaptureSink>();
    core::log::set_sink(capture_);
    core::Config c;
    core::UpstreamConfig u;
    u.name = "plain";
    u.transport = core::Transport::Udp;
    u.address = core::SocketAddr::parse("127.0.0.1:5399");
    c.upstream.push_back(u);
    c.failure.allow_plaintext_upstreams = true;
    auto built = build_runtime_with(std::move(c), true, io_.get_executor());
    if (built) runtime_.emplace(std::move(*built));
  }
  ~StatusSocketTest() override { core::log::set_sink(nullptr); }

  std::expected<StatusServer, std::error_code> spawn(const fs::path& path) {
    return StatusServer::spawn(path, StatusView(*runtime_), shutdown_, io_.get_executor());
  }

  // Ends the status task, as the run loop does at shutdown.
  void stop_task() {
    shutdown_->send(true);
    io_.run_for(200ms);
  }

  tarndns::testing::TempDir tmp_{"status"};
  asio::io_context io_;
  std::shared_ptr<core::log::CaptureSink> capture_;
  std::shared_ptr<core::Watch<bool>> shutdown_ = std::make_shared<core::Watch<bool>>(false);
  std::optional<DaemonRuntime> runtime_;
};

TEST_F(StatusSocketTest, OnlyASocketIsClearedFromThePath) {
  ASSERT_TRUE(runtime_);
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> stand_in;
    bool binds;
  };
  const Row rows[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"a socket left by an earlier run", leave_socket_file, true},
      {"a regular file (the audit log named twice)",
       [](const fs::path& p) { std::ofstream(p) << "{\"kind\":\"daemon_started\"}\n"; }, false},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a symbolic link to a file",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".target") << "data\n";
         fs::create_symlink(p.string() + ".target", p);
       },
       false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path path = tmp_ / ("s" + std::to_string(n++));
    row.stand_in(path);
    const auto before = fs::symlink_status(path).type();
    {
      auto server = spawn(path);
      ASSERT_EQ(server.has_value(), row.binds);
      if (row.binds) {
        EXPECT_TRUE(names_a_socket(path));
      } else {
        EXPECT_EQ(server.error(), std::errc::address_in_use);
      }
    }
    if (row.binds) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));  // released: the socket file went
    } else {
      EXPECT_EQ(fs::symlink_status(path).type(), before);  // left as it was
    }
  }
  std::ifstream audit(tmp_ / "s2");
  std::string line;
  std::getline(audit, line);
  EXPECT_EQ(line, "{\"kind\":\"daemon_started\"}");
  stop_task();
}

TEST_F(StatusSocketTest, ReleaseLeavesWhatAnotherDaemonPutAtThePath) {
  ASSERT_TRUE(runtime_);
  const fs::path path = tmp_ / "shared.sock";
  struct stat theirs {};
  {
    auto first = spawn(path);
    ASSERT_TRUE(first);
    // A second daemon with the same path takes it over: its socket is new.
    ::unlink(path.c_str());
    leave_socket_file(path);
    ASSERT_EQ(::lstat(path.c_str(), &theirs), 0);
  }
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, theirs.st_ino);

  // Something else there by the end stays too.
  ::unlink(path.c_str());
  {
    auto again = spawn(path);
    ASSERT_TRUE(again);
    ::unlink(path.c_str());
    std::ofstream(path) << "not ours\n";
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  stop_task();
}

TEST_F(StatusSocketTest, AcceptFailuresPauseAndAreLoggedAtMostOnceASecond) {
  ASSERT_TRUE(runtime_);
  const fs::path path = tmp_ / "status.sock";
  auto server = spawn(path);
  ASSERT_TRUE(server);
  const int client = connect_to(path);  // waits in the backlog
  ASSERT_GE(client, 0);
  {
    NoFreeDescriptors none;
    ASSERT_TRUE(none.ok());
    io_.run_for(1500ms);  // every accept fails for want of a descriptor
  }
  std::vector<core::log::CaptureSink::Record> lines;
  for (auto& r : capture_->records_for("tarndns_daemon::status"))
    if (r.message == "status socket accept failed; pausing") lines.push_back(r);
  // One line at the first failure, then at most one a second; the failures
  // held back are few because the loop pauses (a spinning loop fails
  // millions of times in that time, and says nothing).
  ASSERT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, core::log::Level::Warn);
  EXPECT_EQ(lines[0].field("suppressed"), "0");
  EXPECT_EQ(lines[0].field("error"), std::error_code(EMFILE, std::system_category()).message());
  for (const auto& line : lines) EXPECT_LT(std::stoul(*line.field("suppressed")), 1000u);

  // Once descriptors are back, the waiting client is served.
  io_.run_for(500ms);
  timeval timeout{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(client);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(text)["product"], "TarnDNS");
  stop_task();
}

}  // namespace
}  // namespace tarndns::daemon
