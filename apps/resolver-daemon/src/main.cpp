// tarndnsd: the process entry. Parses the command line, then either checks a
// configuration and prints its summary (`check`) or runs the resolver (`run`).
// Every way the process ends becomes an exit status here.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarndns/core/config.hpp"
#include "tarndns/core/error.hpp"
#include "tarndns/core/fatal.hpp"
#include "tarndns/daemon/async_runtime.hpp"
#include "tarndns/daemon/logging_setup.hpp"
#include "tarndns/daemon/run_loop.hpp"
#include "tarndns/daemon/runtime.hpp"
#include "tarndns/forwarder/forwarder.hpp"

namespace {

using tarndns::core::Config;
using tarndns::core::TarnDnsError;

// Exit statuses: 0 on success; 2 for parser usage errors, a bare invocation, an unknown help topic
// and any rejected configuration; 101 only when a FatalError reaches main. `run` passes on
// whatever `run_daemon` returns.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitFatal = 101;

// Writes all of `text` to `fd`; false when the write fails.
bool write_all(int fd, std::string_view text) {
  // A write may take fewer bytes than offered, so each pass drops what was written and retries the
  // rest. For example, 100 bytes written as 60 and then 40 take two passes.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as failure as well as an error, so the loop can never spin without
    // making progress.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Output that the process cannot do without: a failed write is an abnormal end.
void write_or_die(int fd, std::string_view text) {
  // Any descriptor other than standard output is named "standard error" in the message.
  if (!write_all(fd, text)) {
    tarndns::core::fatal(fmt::format("cannot write to {}: {}",
                                     fd == STDOUT_FILENO ? "standard output" : "standard error",
                                     std::strerror(errno)));
  }
}

// The whole report is built before the single write so its lines reach stderr together. Detail
// lines are listed only for ConfigInvalid errors. It returns kExitUsage so callers can return its
// result directly.
int report_rejection(const TarnDnsError& error) {
  std::string text = fmt::format("configuration rejected [{}]: {}\n", error.code(), error.display());
  if (error.kind() == tarndns::core::ErrorKind::ConfigInvalid) {
    for (const auto& detail : error.details()) text += fmt::format("  - {}\n", detail);
  }
  write_or_die(STDERR_FILENO, text);
  return kExitUsage;
}

int run_check(const std::string& path) {
  // Logging starts at info with query debugging off, whatever the file says, because the
  // configuration has not been loaded yet.
  tarndns::daemon::init_logging("info", false);
  auto config = Config::load(path);
  if (!config) return report_rejection(config.error());

  tarndns::daemon::AsyncRuntime runtime;
  // The warnings are taken while `config` is still intact; it is moved into the build just below.
  const auto warnings = tarndns::daemon::audit_path_warnings(*config);
  std::string summary_line;
  {
    auto state =
        tarndns::daemon::build_runtime_with(std::move(*config), true, runtime.context().get_executor());
    // A failed build is reported like a load failure, exit 2, and no warnings are printed.
    if (!state) return report_rejection(state.error());
    std::string warning_text;
    for (const auto& w : warnings) warning_text += fmt::format("warning: {}\n", w);
    // Warnings go to stderr first, so stdout carries nothing but the one JSON line. An empty text
    // writes nothing.
    write_or_die(STDERR_FILENO, warning_text);
    nlohmann::json summary = {
        {"ok", true},
        {"policy", state->policy_summary},
        {"resolvers", state->forwarder->summary()},
        {"warnings", warnings},
    };
    // An indent of -1 gives a single compact line. `replace` turns invalid UTF-8 into U+FFFD
    // instead of throwing.
    summary_line = summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    write_or_die(STDOUT_FILENO, summary_line);
  }
  runtime.shutdown();
  return kExitOk;
}

int run_run(const std::string& path) {
  // Unlike `check`, logging is set up from the loaded configuration, so a rejection is reported
  // before that setup happens.
  auto config = Config::load(path);
  if (!config) return report_rejection(config.error());
  tarndns::daemon::init_logging(config->logging.level, config->logging.debug_queries);
  tarndns::daemon::AsyncRuntime runtime;
  const int status = tarndns::daemon::run_daemon(std::move(*config), runtime);
  runtime.shutdown();
  return status;
}

// Standard descriptors that are closed at start are opened again on the null
// device, so that nothing the process opens later lands on fd 0, 1 or 2.
void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only a descriptor for which F_GETFD fails with EBADF is closed. Open ones, and other errors,
    // are left alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    // If /dev/null cannot be opened, that descriptor stays closed.
    if (null_fd < 0) continue;
    // When open hands back another number, dup2 places the null device at `fd` and the extra
    // descriptor is closed.
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

struct ParsedCommand {
  enum class Which { Run, Check } which;
  std::string config;
};

// Parses the command line. Returns the command, or the exit status when the
// parser has already answered (help, version, usage error).
std::variant<ParsedCommand, int> parse_command_line(int argc, char** argv) {
  CLI::App app{"TarnDNS privacy-first DNS resolver daemon", "tarndnsd"};
  app.set_version_flag("-V,--version", std::string("tarndnsd ") + TARNDNS_VERSION);
  app.require_subcommand(1);

  const auto not_empty = [](const std::string& value) {
    return value.empty() ? std::string("the value of --config must not be empty") : std::string();
  };
  std::string run_config;
  std::string check_config;
  auto* run = app.add_subcommand("run", "Run the resolver");
  // Throw makes a repeated --config a parse error instead of keeping one of the values.
  run->add_option("-c,--config", run_config)
      ->required()
      ->type_name("CONFIG")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(not_empty);
  auto* check =
      app.add_subcommand("check", "Validate configuration and print a policy summary without serving");
  check->add_option("-c,--config", check_config)
      ->required()
      ->type_name("CONFIG")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(not_empty);
  std::vector<std::string> help_topics;
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", help_topics);

  // With no arguments at all, the full help goes to stderr with status 2, without passing through
  // the parser.
  if (argc <= 1) {
    std::ostringstream text;
    text << app.help();
    write_or_die(STDERR_FILENO, text.str());
    return kExitUsage;
  }

  std::ostringstream out;
  std::ostringstream err;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 writes help or version text to `out` and error messages to `err`. It returns 0 for
    // help and version, and any other code is mapped to 2.
    const int code = app.exit(e, out, err);
    write_or_die(STDOUT_FILENO, out.str());
    write_or_die(STDERR_FILENO, err.str());
    return code == 0 ? kExitOk : kExitUsage;
  }

  if (help->parsed()) {
    std::string text;
    // app.help() would describe the `help` subcommand itself once it is selected.
    if (help_topics.empty()) {
      text = app.get_formatter()->make_help(&app, "tarndnsd", CLI::AppFormatMode::Normal);
    } else {
      for (const auto& topic : help_topics) {
        CLI::App* sub = nullptr;
        try {
          // get_subcommand throws OptionNotFound for a name that is not registered.
          sub = app.get_subcommand(topic);
        } catch (const CLI::OptionNotFound&) {
          write_or_die(STDERR_FILENO, fmt::format("error: the subcommand '{}' wasn't recognized\n", topic));
          return kExitUsage;
        }
        text += sub->get_formatter()->make_help(sub, "tarndnsd " + topic, CLI::AppFormatMode::Normal);
      }
    }
    write_or_die(STDOUT_FILENO, text);
    return kExitOk;
  }
  if (run->parsed()) return ParsedCommand{ParsedCommand::Which::Run, run_config};
  if (check->parsed()) return ParsedCommand{ParsedCommand::Which::Check, check_config};
  // Reached only when none of the three subcommands reports being parsed.
  write_or_die(STDERR_FILENO, "error: a subcommand is required but one was not provided\n");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE. write_or_die then turns that
  // into a fatal error rather than the process being killed by the signal.
  std::signal(SIGPIPE, SIG_IGN);
  // This runs before the parser or anything else opens a file.
  reopen_closed_std_fds();
  try {
    auto parsed = parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto& command = std::get<ParsedCommand>(parsed);
    return command.which == ParsedCommand::Which::Check ? run_check(command.config) : run_run(command.config);
  } catch (const tarndns::core::FatalError& e) {
    const std::string text = fmt::format("tarndnsd: fatal: {}\n", e.what());
    write_all(STDERR_FILENO, text);
    std::_Exit(kExitFatal);
  }
}
