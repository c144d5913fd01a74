#pragma once
// A small tmpfs mounted on a fresh directory, for tests of a full or read-only disk. Needs
// the right to mount (root, or CAP_SYS_ADMIN); without it the disk says why, and the test
// skips with that reason:
//
//   SmallDisk disk(64 * 1024);
//   if (!disk.Mounted()) GTEST_SKIP() << disk.WhyNot();
#include <cstddef>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace velmora::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  // Unmounts (lazily, should a descriptor still be open) and removes the mount point.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& WhyNot() const { return whyNot_; }
  std::string str() const { return mountPoint_; }
  std::string operator/(std::string_view name) const { return mountPoint_ + "/" + std::string(name); }

  // Writes a filler file until the disk refuses more; returns the bytes it took.
  std::size_t Fill();
  // Removes the filler file again.
  void Free();
  // Remounts the disk read-only or writable; false when that failed.
  bool SetReadOnly(bool readOnly);

 private:
  TempDir base_;
  std::string mountPoint_;
  std::size_t bytes_;
  bool mounted_ = false;
  std::string whyNot_;
};

}  // namespace velmora::testing
