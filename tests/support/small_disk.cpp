/*
 * Gives tests a real file system that can run full or turn read-only. Construction either mounts a
 * size-limited tmpfs inside a temporary directory or records why it could not; filling, freeing
 * and remounting then act on that mount.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::testing {

namespace {
// 64 KiB read-only gives "size=65536,mode=0755,ro".
std::string options(std::size_t bytes, bool readOnly) {
  return "size=" + std::to_string(bytes) + ",mode=0755" + (readOnly ? ",ro" : "");
}
constexpr const char* kFiller = ".filler";
}  // namespace

SmallDisk::SmallDisk(std::size_t bytes) : mountPoint_(base_ / "disk"), bytes_(bytes) {
  ::mkdir(mountPoint_.c_str(), 0755);
  if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, options(bytes_, false).c_str()) != 0) {
    whyNot_ = "cannot mount a small tmpfs to fill (" + std::string(std::strerror(errno)) +
              "): this test needs the right to mount file systems";
    return;
  }
  mounted_ = true;
}

// The unmount runs before base_ is destroyed, so the recursive removal there meets an ordinary
// directory.
SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
}

// Returns 0 if the filler cannot be opened. O_APPEND makes a repeated call continue at the file's
// end and count just the new bytes.
std::size_t SmallDisk::Fill() {
  const std::string path = *this / kFiller;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  static const char block[4096] = {};
  std::size_t total = 0;
  for (;;) {
    // Whole blocks first, then single bytes for what is left of the last page.
    ssize_t n = ::write(fd, block, sizeof block);
    if (n <= 0) n = ::write(fd, block, 1);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

void SmallDisk::Free() { ::unlink((*this / kFiller).c_str()); }

bool SmallDisk::SetReadOnly(bool readOnly) {
  return mounted_ && ::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0),
                             options(bytes_, readOnly).c_str()) == 0;
}

}  // namespace velmora::testing
