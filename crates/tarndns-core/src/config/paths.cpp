#include "paths.hpp"

#include "tarndns/core/config.hpp"

namespace tarndns::core {
namespace config_detail {

std::optional<std::string> parent_directory(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return std::nullopt;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view dir = p.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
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

void Config::resolve_paths_against(std::string_view dir) {
  for (auto& file : policy.block_files) file = config_detail::join_path(dir, file);
  if (daemon.audit_log) daemon.audit_log = config_detail::join_path(dir, *daemon.audit_log);
  if (daemon.status_socket) daemon.status_socket = config_detail::join_path(dir, *daemon.status_socket);
}

}  // namespace tarndns::core
