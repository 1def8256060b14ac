// Any text as a configuration file: it is refused with a configuration
// error, or it is accepted, stays valid, and the TOML written for its digest
// reads back as the very same configuration.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/digest.hpp"
#include "tarndns/core/config.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "config_fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarndns::core::Config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto config = Config::from_toml_str(text);
  if (!config) {
    if (config.error().kind() != tarndns::core::ErrorKind::ConfigInvalid)
      fail("refused without ConfigInvalid");
    return 0;
  }
  if (!config->validate()) fail("an accepted configuration does not validate");

  const std::string written = tarndns::core::config_detail::digest_text(*config);
  if (written.empty()) fail("an accepted configuration cannot be written");
  auto again = Config::from_toml_str(written);
  if (!again) fail("the written configuration is refused", written);
  if (!(*again == *config)) fail("the written configuration reads back differently", written);
  if (again->digest() != config->digest()) fail("digest differs after the round trip");

  Config resolved = *config;
  resolved.resolve_paths_against("/etc/tarndns");
  return 0;
}
