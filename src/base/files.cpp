#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/random.h"

namespace velmora::files {

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  m += reason;
  return Error(std::move(m));
}

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};
// A link in the last part of a path is followed to the file it names: that file is the
// one replaced, and the link stays a link. At most 40 links, as the kernel allows.
Result<std::filesystem::path> followLinks(const std::string& path) {
  std::filesystem::path p(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return p;
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) return std::unexpected(SystemError("readlink", p.string(), ec.value()));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return std::unexpected(SystemError("open", path, ELOOP));
}

// Temporary copies are named after their file, so that a clean-up can tell them apart:
// ".tmp-config.yaml-" and random hex digits.
std::string tempPrefix(const std::filesystem::path& target) { return ".tmp-" + target.filename().string() + "-"; }

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

bool isTempOf(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && isLowerHex(name.substr(prefix.size()));
}

// Earlier builds named every copy ".tmp-" and 16 hex digits, whatever file it was for; in
// the directory of a file this process rewrites, such a copy is a left-over too.
bool isUnnamedTemp(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp-";
  return name.size() == kPrefix.size() + 16 && isTempOf(name, kPrefix);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(SystemError("open", path, errno));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(SystemError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(SystemError("read", path, EISDIR));
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > maxBytes)
    return std::unexpected(SystemError("read", path, EFBIG));
  std::string data;
  if (S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read", path, errno));
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > maxBytes)
      return std::unexpected(SystemError("read", path, EFBIG));
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Status WriteFileAtomic(const std::string& targetPath, std::string_view data, mode_t perm) {
  auto followed = followLinks(targetPath);
  if (!followed) return std::unexpected(followed.error());
  const std::filesystem::path target = std::move(*followed);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp;
  Fd f;
  for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
    tmp = (dir / (tempPrefix(target) + random::Hex(8))).string();
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0 && errno != EEXIST) return std::unexpected(SystemError("open", tmp, errno));
  }
  if (f.fd < 0) return std::unexpected(SystemError("open", tmp, EEXIST));
  auto discard = [&](Error e) -> Status {
    if (f.fd >= 0) ::close(f.release());
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(SystemError("write", tmp, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(f.fd, perm) != 0) return discard(SystemError("chmod", tmp, errno));
  // On the disk before it replaces the old file: after a power cut the name then holds the
  // old text or the new one, never an empty file.
  if (::fsync(f.fd) != 0) return discard(SystemError("fsync", tmp, errno));
  if (::close(f.release()) != 0) return discard(SystemError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return discard(Error("rename " + tmp + " " + target.string() + ": " + SystemError("", "", err).message.substr(3)));
  }
  // The rename itself lasts once the directory is on the disk; the file is whole either way.
  if (Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}; d.fd >= 0) ::fsync(d.fd);
  return {};
}

Result<int> RemoveStaleTemporaries(const std::string& targetPath) {
  auto followed = followLinks(targetPath);
  if (!followed) return std::unexpected(followed.error());
  std::filesystem::path dir = followed->parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = tempPrefix(*followed);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(SystemError("open", dir.string(), ec.value()));
  int removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only regular files: a directory or a link of that name is nobody's copy.
    if (!(isTempOf(name, prefix) || isUnnamedTemp(name)) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (::unlink(it->path().c_str()) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(SystemError("remove", it->path().string(), errno));
    }
    ++removed;
  }
  if (ec) return std::unexpected(SystemError("readdirent", dir.string(), ec.value()));
  return removed;
}

Status MkdirAll(const std::string& dir, mode_t perm) {
  if (dir.empty()) return std::unexpected(SystemError("mkdir", dir, ENOENT));
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SystemError("mkdir", dir, ENOTDIR));
  }
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) {
      return std::unexpected(SystemError("mkdir", path, errno));
    }
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(SystemError("mkdir", dir, ENOTDIR));
  return {};
}

}  // namespace velmora::files
