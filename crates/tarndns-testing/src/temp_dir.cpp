/*
 * TempDir makes its directory with mkdtemp and tears it down with error-code calls only, so the
 * destructor never throws.
 */
#include "tarndns/testing/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace tarndns::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view label) {
  std::string tmpl = (fs::temp_directory_path() / ("tarndns-" + std::string(label) + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the name actually made.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary directory " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away to provoke a read error.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The root gets owner rights first or it could not be listed; the iterator enters a directory
  // only after the body gave it rights, so locked subdirectories are reached too. The walk ends at
  // the first error.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
  const fs::path p = path_ / name;
  // An existing file is overwritten; a failed open is silent and the path is still returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

}  // namespace tarndns::testing
