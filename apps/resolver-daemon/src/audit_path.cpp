// `check`'s look at the directory the audit log will be written to.

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "tarndns/daemon/runtime.hpp"
#include "utf8.hpp"

namespace tarndns::daemon {

std::vector<std::string> audit_path_warnings(const core::Config& config) {
  if (!config.daemon.audit_log) return {};
  const std::filesystem::path path(*config.daemon.audit_log);
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as "audit.log" has an empty parent, and a path ending in a separator has
  // no filename; neither is looked at.
  if (parent.empty() || !path.has_filename()) return {};
  const std::string shown = utf8_lossy(parent.string());
  struct stat st {};
  // Any failure of stat is reported as a directory that does not exist yet.
  if (::stat(parent.c_str(), &st) != 0) {
    return {
        fmt::format("audit log directory {} does not exist yet; the daemon will try to create it at startup "
                    "(needs write permission on the parent)",
                    shown)};
  }
  if (!S_ISDIR(st.st_mode)) return {fmt::format("audit log parent {} exists but is not a directory", shown)};
  // The three write bits are tested together, so the warning comes only when owner, group and
  // others all lack write permission, as with mode 0555.
  if ((st.st_mode & 0222) == 0) {
    return {fmt::format(
        "audit log directory {} is not writable by this user; the daemon will fail to start unless "
        "it runs as a user that can write there",
        shown)};
  }
  return {};
}

}  // namespace tarndns::daemon
