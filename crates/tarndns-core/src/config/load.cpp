// Loading the configuration file: read whole, map, validate, then resolve
// relative paths against the file's directory.
#include "paths.hpp"
#include "reading.hpp"
#include "tarndns/core/config.hpp"
#include "tarndns/core/file_read.hpp"

namespace tarndns::core {
namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 (with `bad` set to
// how many bytes one replacement character stands for).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return 0;
    bad = k + 1;  // a valid prefix so far is replaced as one unit
  }
  return len;
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Invalid sequences shown as U+FFFD, one per maximal invalid part.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::expected<Config, TarnDnsError> Config::from_toml_str(std::string_view text) {
  auto config = config_detail::read_toml(text);
  if (!config)
    return std::unexpected(TarnDnsError(ErrorKind::ConfigInvalid,
                                        std::vector<std::string>{"TOML parse error: " + config.error()}));
  if (auto valid = config->validate(); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

std::expected<Config, TarnDnsError> Config::load(std::string_view path) {
  const std::string owned(path);
  auto text = read_file_bounded(owned, kMaxFileBytes);
  std::string reason;
  if (!text)
    reason = text.error().text(kMaxFileBytes);
  else if (!is_utf8(*text))
    reason = "stream did not contain valid UTF-8";
  if (!reason.empty())
    return std::unexpected(
        TarnDnsError(ErrorKind::ConfigInvalid,
                     std::vector<std::string>{"cannot read " + lossy_utf8(path) + ": " + reason}));
  auto config = from_toml_str(*text);
  if (!config) return config;
  if (auto dir = config_detail::parent_directory(path)) config->resolve_paths_against(*dir);
  return config;
}

}  // namespace tarndns::core
