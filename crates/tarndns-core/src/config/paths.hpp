#pragma once
// Directory part of a configuration path and the join of relative paths.

#include <optional>
#include <string>
#include <string_view>

namespace tarndns::core::config_detail {

// The path without its last component, exactly as written: "conf/main.toml"
// gives "conf", "/main.toml" gives "/", "main.toml" gives "", "./main.toml"
// gives ".". None for a path that has no parent (the root, the empty path).
std::optional<std::string> parent_directory(std::string_view path);

// `path` unchanged when it begins with "/"; else `dir`, one "/" unless `dir`
// is empty or already ends with one, and `path`. No other normalisation.
std::string join_path(std::string_view dir, std::string_view path);

}  // namespace tarndns::core::config_detail
