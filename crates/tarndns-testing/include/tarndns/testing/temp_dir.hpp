#pragma once
// A fresh temporary directory, removed with everything in it when this goes
// away (also when a test took its permissions away).

#include <filesystem>
#include <string>
#include <string_view>

namespace tarndns::testing {

class TempDir {
 public:
  // Makes <tmp>/tarndns-<label>-XXXXXX; throws std::runtime_error when it
  // cannot.
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Writes `bytes` to the file `name` in this directory; returns its path.
  std::string write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tarndns::testing
