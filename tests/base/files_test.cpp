/*
 * Runs the file helpers against real directories and checks what is left on disk afterwards:
 * atomic replacement, removal of stale temporary copies, reads with a size limit, error texts and
 * recursive directory creation. A test sets up a TempDir, calls one helper, then compares content
 * through ReadAll, permission bits through modeOf and directory listings through entries, so a
 * left-over file fails the test as surely as wrong content. The tests that change the current
 * directory put it back before they assert, because a failed ASSERT leaves the test function at
 * once.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmora::files {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

// The mask 07777 drops the file type bits and keeps the permission, setuid, setgid and sticky
// bits, so the result compares directly with a literal such as 0600. If stat fails, the failure is
// recorded and the zeroed struct yields mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names in dir, sorted, so that a left-over temporary file shows up in the message.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  // The iterator leaves out "." and ".." and yields names in no particular order, so the vector
  // comparisons depend on the sort that follows.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, WritesContentWithTheGivenMode) {
  TempDir dir;
  // The length is given because the data holds a NUL: 4 + 1 + 4 + 1 + 1 = 11 bytes. Without it the
  // string would end after "head".
  const std::string binary("head\0tail\xff\n", 11);
  struct Case {
    std::string name;
    std::string data;
    mode_t mode;
  };
  // The empty case must still create a file, and the large one is 3 << 20 = 3145728 bytes.
  const std::vector<Case> cases = {
      {"config.yaml", "server:\n  listen: :8080\n", 0600},
      {"map.json", "{}\n", 0644},
      {"empty", "", 0600},
      {"binary", binary, 0640},
      {"large", std::string(3 << 20, 'x'), 0644},
  };
  // A mode passed only to open would lose bits here: 0644 & ~077 = 0600, and 0640 becomes 0600
  // too. The cases with group or other bits therefore fail unless the mode is set independently of
  // the mask.
  const mode_t oldMask = ::umask(077);  // the mode must not depend on the process umask
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    ASSERT_TRUE(WriteFileAtomic(path, c.data, c.mode).has_value()) << c.name;
    EXPECT_EQ(ReadAll(path), c.data) << c.name;
    EXPECT_EQ(modeOf(path), c.mode) << c.name;
  }
  ::umask(oldMask);
  // The directory must hold the case names and nothing else, which shows that no successful write
  // left its temporary file behind.
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir.path()), want);
}

TEST(WriteFileAtomic, ReplacesAnExistingFileAndItsMode) {
  TempDir dir;
  // The old text is longer on purpose: writing "new" over its start without truncating would leave
  // "new content that is longer than the new one".
  const std::string path = dir.Write("map.json", "old content that is longer than the new one");
  // Fixes the starting mode, so that the 0600 checked below can only come from the replacement.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600).has_value());
  EXPECT_EQ(ReadAll(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"map.json"});
}

// The open stream stays bound to the old file while the name moves to the new one. Truncating and
// rewriting the file in place would let this reader see the new bytes.
TEST(WriteFileAtomic, ReaderOfTheOldFileKeepsTheOldContent) {
  TempDir dir;
  const std::string path = dir.Write("f", "old");
  FILE* reader = std::fopen(path.c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(WriteFileAtomic(path, "new!", 0644).has_value());
  char buf[8] = {};
  // The buffer has room for either content, so the count tells them apart: 3 bytes for "old", 4
  // for "new!". The read comes after the replacement, since an earlier one would prove nothing.
  std::size_t n = std::fread(buf, 1, sizeof buf, reader);
  std::fclose(reader);
  EXPECT_EQ(std::string(buf, n), "old");
  EXPECT_EQ(ReadAll(path), "new!");
}

// A name without a slash has no directory part to put the temporary file in, so the current
// directory has to serve.
TEST(WriteFileAtomic, RelativeNameGoesToTheCurrentDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto st = WriteFileAtomic("plain-name", "x", 0644);
  // Restored before the assertion, or a failure would leave the later tests of this process in a
  // temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_EQ(ReadAll(dir / "plain-name"), "x");
}

TEST(WriteFileAtomic, FailureLeavesNoTemporaryFileAndTheOldContent) {
  TempDir dir;
  dir.Write("regular", "i am a file");
  dir.Write("target/inside", "directory content");
  struct Case {
    std::string name;
    std::string target;
    std::string errorStart;
    std::string errorEnd;
  };
  // The first two cases fail on creating the temporary file, the third on the rename. The
  // temporary name has a varying part, so only the start and the end of the message are compared.
  const std::vector<Case> cases = {
      {"missing directory", dir / "missing/map.json", "open " + (dir / "missing/.tmp-"),
       ": no such file or directory"},
      {"parent is a regular file", dir / "regular/map.json", "open " + (dir / "regular/.tmp-"), ": not a directory"},
      // The rename fails after the temporary file was written: it must be removed again.
      {"target is a directory", dir / "target", "rename " + (dir / ".tmp-"), " " + (dir / "target") + ": is a directory"},
  };
  // The cases share one directory, and all of its content is checked after each failure, so damage
  // is pinned to the case that caused it.
  for (const auto& c : cases) {
    auto st = WriteFileAtomic(c.target, "new content", 0644);
    ASSERT_FALSE(st.has_value()) << c.name;
    const std::string& msg = st.error().what();
    EXPECT_TRUE(msg.starts_with(c.errorStart)) << c.name << ": " << msg;
    EXPECT_TRUE(msg.ends_with(c.errorEnd)) << c.name << ": " << msg;
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"regular", "target"})) << c.name;
    EXPECT_EQ(entries(dir / "target"), std::vector<std::string>{"inside"}) << c.name;
    EXPECT_EQ(ReadAll(dir / "regular"), "i am a file") << c.name;
    EXPECT_EQ(ReadAll(dir / "target/inside"), "directory content") << c.name;
  }
}

TEST(WriteFileAtomic, ReadOnlyDirectoryLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  const std::string path = dir.Write("ro/config.yaml", "old");
  // Mode 0555 forbids new entries in the directory but says nothing about writing to config.yaml
  // itself. The expected failure therefore comes from creating a file beside the target.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  // The result is held while write permission is restored, because a failed ASSERT would return
  // first and the entries of a 0555 directory cannot be deleted.
  auto st = WriteFileAtomic(path, "new", 0600);
  ::chmod((dir / "ro").c_str(), 0755);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().what().ends_with(": permission denied")) << st.error().what();
  EXPECT_EQ(ReadAll(path), "old");
  EXPECT_EQ(entries(dir / "ro"), std::vector<std::string>{"config.yaml"});
}

// A configuration kept elsewhere and linked into place stays linked: the file the link
// names is replaced, in its own directory.
TEST(WriteFileAtomic, ALinkIsFollowedAndKept) {
  struct Case {
    const char* name;
    std::string link;    // relative to the directory
    std::string target;  // what the link says
    std::string file;    // the file that must get the content
  };
  TempDir dir;
  // A relative target counts from the directory of its link, not from the current directory. The
  // chain goes etc/chain.yaml, etc/config.yaml, real/config.yaml, so the first and third cases
  // write the same file.
  const std::vector<Case> cases = {
      {"a relative link", "etc/config.yaml", "../real/config.yaml", "real/config.yaml"},
      {"an absolute link", "etc/abs.yaml", dir / "real/abs.yaml", "real/abs.yaml"},
      {"a link to a link", "etc/chain.yaml", "config.yaml", "real/config.yaml"},
      {"a link to a file not there yet", "etc/new.yaml", "../real/new.yaml", "real/new.yaml"},
  };
  dir.Write("real/config.yaml", "old");
  dir.Write("real/abs.yaml", "old");
  fs::create_directories(dir / "etc");
  for (const auto& c : cases) fs::create_symlink(c.target, dir / c.link);
  for (const auto& c : cases) {
    // The case name is part of the content, so a write that went nowhere cannot pass on what an
    // earlier case left in the same file.
    auto st = WriteFileAtomic(dir / c.link, std::string("new ") + c.name, 0600);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().what();
    // A rename onto the link's own path would turn it into a regular file. The next check compares
    // the link's stored text, which must not be rewritten either.
    EXPECT_TRUE(fs::is_symlink(dir / c.link)) << c.name;
    EXPECT_EQ(fs::read_symlink(dir / c.link), fs::path(c.target)) << c.name;
    EXPECT_EQ(ReadAll(dir / c.file), std::string("new ") + c.name) << c.name;
    EXPECT_EQ(modeOf(dir / c.file), 0600u) << c.name;
  }
  EXPECT_EQ(entries(dir / "real"), (std::vector<std::string>{"abs.yaml", "config.yaml", "new.yaml"}));

  // Two links that name each other never reach a file, so following them has to end in an error.
  fs::create_symlink("loop-b", dir / "etc/loop-a");
  fs::create_symlink("loop-a", dir / "etc/loop-b");
  auto looped = WriteFileAtomic(dir / "etc/loop-a", "x", 0600);
  ASSERT_FALSE(looped.has_value());
  EXPECT_TRUE(looped.error().what().ends_with(": too many levels of symbolic links")) << looped.error().what();
}

// A process killed mid-write leaves its temporary copy; the start-up removes exactly the
// copies of the file it names.
TEST(RemoveStaleTemporaries, RemovesOnlyCopiesOfThatFile) {
  TempDir dir;
  // ".tmp-" and 16 hex digits: the unnamed copies of earlier builds.
  const std::vector<std::string> stale = {".tmp-config.yaml-0123456789abcdef", ".tmp-config.yaml-00",
                                          ".tmp-0123456789abcdef"};
  // The names miss the form narrowly: another file's name, no digits, letters beyond f, upper-case
  // digits, 15 or 17 digits where the unnamed form has 16, and text before or after it.
  const std::vector<std::string> kept = {
      "config.yaml",          ".tmp-other.yaml-0123456789abcdef", ".tmp-config.yaml-",
      ".tmp-config.yaml-xyz", ".tmp-config.yaml-0123ABCD",        ".tmp-0123456789abcde",
      ".tmp-0123456789abcdef0", "x.tmp-config.yaml-00",           ".tmp-config.yaml-00.bak",
  };
  for (const auto& n : stale) dir.Write(n, "admin_password: secret\n");
  for (const auto& n : kept) dir.Write(n, "k");
  fs::create_directory(dir / ".tmp-config.yaml-aa");  // a directory of that form is no copy
  // Both this name and the one ending in -aa fit the pattern, so only the file type spares them.
  // Following this link would find the regular file config.yaml, so the entry itself has to be
  // examined.
  fs::create_symlink("config.yaml", dir / ".tmp-config.yaml-bb");
  auto removed = RemoveStaleTemporaries(dir / "config.yaml");
  ASSERT_TRUE(removed.has_value()) << removed.error().what();
  // Only the three stale files count; the skipped directory and link do not.
  EXPECT_EQ(*removed, 3);
  std::vector<std::string> want = kept;
  want.push_back(".tmp-config.yaml-aa");
  want.push_back(".tmp-config.yaml-bb");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir.path()), want);

  // Through a link, the copies beside the linked file.
  dir.Write("real/config.yaml", "c");
  dir.Write("real/.tmp-config.yaml-abcdef", "secret");
  fs::create_directories(dir / "etc");
  fs::create_symlink("../real/config.yaml", dir / "etc/config.yaml");
  auto linked = RemoveStaleTemporaries(dir / "etc/config.yaml");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, 1);
  EXPECT_EQ(entries(dir / "real"), std::vector<std::string>{"config.yaml"});

  // A directory that cannot be opened is an error that names the directory, not a count of zero.
  auto missing = RemoveStaleTemporaries(dir / "gone/config.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "open " + (dir / "gone") + ": no such file or directory");
}

TEST(ReadFile, ReturnsTheExactBytes) {
  TempDir dir;
  // Six bytes with a NUL, a CR LF pair and a byte that is not valid UTF-8: none may be cut,
  // translated or checked.
  const std::string data("a\0b\r\n\xff", 6);
  EXPECT_EQ(ReadFile(dir.Write("bin", data)).value(), data);
  EXPECT_EQ(ReadFile(dir.Write("empty", "")).value(), "");
  const std::string big(200000, 'q');
  EXPECT_EQ(ReadFile(dir.Write("big", big)).value(), big);
  // Files whose size the kernel does not report are read to their end.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().what();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ReadFile, Errors) {
  TempDir dir;
  dir.Write("ten", "0123456789");
  dir.Write("sub/x", "");
  struct Case {
    std::string path;
    std::size_t max;
    std::string want;
  };
  // The limit is inclusive: the ten-byte file fails with 9 here and passes with 10 after the loop.
  // A directory opens for reading and fails only on the read, hence "read". /dev/zero never ends,
  // so the limit must act during the read.
  const std::vector<Case> cases = {
      {dir / "nope", 100, "open " + (dir / "nope") + ": no such file or directory"},
      {dir / "ten/x", 100, "open " + (dir / "ten/x") + ": not a directory"},
      {dir / "sub", 100, "read " + (dir / "sub") + ": is a directory"},
      {dir / "ten", 9, "read " + (dir / "ten") + ": file too large"},
      {"/dev/zero", 4096, "read /dev/zero: file too large"},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(c.path, c.max);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().what(), c.want);
  }
  EXPECT_EQ(ReadFile(dir / "ten", 10).value(), "0123456789");
}

// The error number is an argument, so the text does not depend on the current errno.
TEST(SystemError, FormatsOperationPathAndLowerCaseReason) {
  EXPECT_EQ(SystemError("open", "config.yaml", ENOENT).what(), "open config.yaml: no such file or directory");
  EXPECT_EQ(SystemError("mkdir", "/x", EACCES).what(), "mkdir /x: permission denied");
}

TEST(MkdirAll, CreatesNestedDirectoriesWithTheMode) {
  TempDir dir;
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  // Existing directories are fine, also with a trailing slash or doubled slashes.
  EXPECT_TRUE(MkdirAll(deep, 0700).has_value());
  // The different mode matters: the last check of this test shows that 0755 was not applied to the
  // existing 0700 directory.
  EXPECT_TRUE(MkdirAll(dir / "a/b/", 0755).has_value());
  EXPECT_TRUE(MkdirAll(dir / "a//b//d/", 0755).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/d"));
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u) << "an existing directory keeps its mode";
}

TEST(MkdirAll, RelativePath) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto st = MkdirAll("rel/one", 0755);
  fs::current_path(before);
  ASSERT_TRUE(st.has_value()) << st.error().what();
  EXPECT_TRUE(fs::is_directory(dir / "rel/one"));
}

TEST(MkdirAll, Errors) {
  TempDir dir;
  dir.Write("file", "x");
  struct Case {
    std::string path;
    std::string want;
  };
  // An existing regular file gives "not a directory" rather than "file exists". In the last case
  // the message names file/sub, the first part that could not be made, and not the whole path.
  const std::vector<Case> cases = {
      {"", "mkdir : no such file or directory"},
      {dir / "file", "mkdir " + (dir / "file") + ": not a directory"},
      {dir / "file/sub", "mkdir " + (dir / "file/sub") + ": not a directory"},
      {dir / "file/sub/deeper", "mkdir " + (dir / "file/sub") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto st = MkdirAll(c.path, 0755);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().what(), c.want);
  }
  EXPECT_EQ(ReadAll(dir / "file"), "x");
}

}  // namespace
}  // namespace velmora::files
