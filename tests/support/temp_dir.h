#pragma once
// A fresh directory under /tmp, removed with everything in it when the object dies.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Path of a file below the directory.
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  // Writes a file below the directory (parents created) and returns its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadAll(const std::string& path);

}  // namespace velmora::testing
