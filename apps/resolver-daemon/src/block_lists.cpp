// One block-list file read for the policy build.

#include "block_lists.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "os_error.hpp"
#include "tarndns/core/file_read.hpp"
#include "utf8.hpp"

namespace tarndns::daemon {
namespace {

std::unexpected<core::TarnDnsError> invalid(std::string detail) {
  return std::unexpected(
      core::TarnDnsError(core::ErrorKind::ConfigInvalid, std::vector<std::string>{std::move(detail)}));
}

}  // namespace

std::expected<policy::BlockListText, core::TarnDnsError> read_block_list(const std::string& path,
                                                                         std::uint64_t max_bytes) {
  std::string label = utf8_lossy(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return invalid(fmt::format("block list {}: {}", label, os_error_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes)
    return invalid(fmt::format("block list {} is {} bytes, over limits.max_list_bytes", label, size));
  // The size above is only what the file claims: a device or a FIFO claims
  // nothing and a file may grow, so the read itself stops past the limit.
  auto text = core::read_file_bounded(path, max_bytes);
  if (!text && text.error().kind == core::FileReadError::Kind::TooLarge) {
    return invalid(
        fmt::format("block list {} is more than {} bytes, over limits.max_list_bytes", label, max_bytes));
  }
  if (!text) return invalid(fmt::format("block list {}: {}", label, text.error().text(max_bytes)));
  if (!is_valid_utf8(*text))
    return invalid(fmt::format("block list {}: stream did not contain valid UTF-8", label));
  return policy::BlockListText{std::move(label), std::move(*text)};
}

}  // namespace tarndns::daemon
