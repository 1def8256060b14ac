/*
 * Finds the directory that holds a configuration file and joins relative paths onto it, so that
 * Config::load can rebase the block files, audit log and status socket on that directory.
 */
#include "paths.hpp"

#include "tarndns/core/config.hpp"

namespace tarndns::core {
namespace config_detail {

namespace {

// Drops trailing separators and "." components ("a/b/./" reads as "a/b"),
// keeping a leading "/" or ".".
std::string_view trim_tail(std::string_view p) {
  // Trace of "a/b/./": the trailing "/" goes, then the "." of "/.", then the "/" again, giving
  // "a/b"; size above 1 keeps a lone "/" or ".".
  while (p.size() > 1) {
    if (p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(1);
    } else {
      break;
    }
  }
  return p;
}

}  // namespace

std::optional<std::string> parent_directory(std::string_view path) {
  const std::string_view p = trim_tail(path);
  // "." or "./" gives "" (join then leaves paths as written); "" or "/" gives none.
  if (p.empty() || p == "/" || p == ".") return p == "." ? std::optional<std::string>("") : std::nullopt;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // Trimmed again so "a//b" gives "a"; "/x" leaves nothing and yields "/".
  const std::string_view dir = trim_tail(p.substr(0, slash));
  if (dir.empty()) return std::string("/");
  return std::string(dir);
}

std::string join_path(std::string_view dir, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace config_detail

// An empty dir leaves these paths relative.
void Config::resolve_paths_against(std::string_view dir) {
  for (auto& file : policy.block_files) file = config_detail::join_path(dir, file);
  if (daemon.audit_log) daemon.audit_log = config_detail::join_path(dir, *daemon.audit_log);
  if (daemon.status_socket) daemon.status_socket = config_detail::join_path(dir, *daemon.status_socket);
}

}  // namespace tarndns::core
