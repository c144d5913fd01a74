/*
 * Checks lookup, directory tests and listing of an EmbeddedTree on a small sorted table, then the
 * tree that holds the web client. A tree has no entries for directories: they exist only through
 * the paths of the files below them, which is why neighbouring names such as dir, dir-a.txt and
 * dirx matter here.
 */
#include "base/embedded_tree.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Sorted by path, as the build emits it. "dir-a.txt" sorts before "dir/..." ('-' < '/').
const EmbeddedFile kFiles[] = {
    {"a.txt", "A", "\"a\""},
    {"dir-a.txt", "DA", "\"da\""},
    {"dir/b.json", "{}", "\"b\""},
    {"dir/c.txt", "C", "\"c\""},
    {"dir/sub/d.json", "[]", "\"d\""},
    {"dirx/e.json", "E", "\"e\""},
    {"z/y/x.txt", "X", "\"x\""},
};

std::vector<std::string> paths(const std::vector<const EmbeddedFile*>& files) {
  std::vector<std::string> out;
  for (const auto* f : files) out.emplace_back(f->path);
  return out;
}

TEST(EmbeddedTree, FindIsExact) {
  EmbeddedTree tree(kFiles);
  for (const auto& f : kFiles) {
    const EmbeddedFile* got = tree.Find(f.path);
    ASSERT_NE(got, nullptr) << f.path;
    EXPECT_EQ(got->data, f.data);
    EXPECT_EQ(got->etag, f.etag);
  }
  // Near misses: shortened names, additional slashes and directories, which are not files. "0"
  // sorts before the first entry and "zz" after the last, so both ends of a search are covered.
  for (std::string_view missing : {"", "a", "a.tx", "a.txt/", "/a.txt", "dir", "dir/", "dir/sub", "zz", "0"}) {
    EXPECT_EQ(tree.Find(missing), nullptr) << missing;
  }
}

TEST(EmbeddedTree, IsDirWhenSomethingLiesBelow) {
  EmbeddedTree tree(kFiles);
  for (std::string_view dir : {"", "dir", "dir/sub", "dirx", "z", "z/y"}) EXPECT_TRUE(tree.IsDir(dir)) << dir;
  // "di" and "dir/su" begin existing paths, but no slash follows them there, so they are not
  // directories.
  for (std::string_view notDir : {"a.txt", "di", "dir-a.txt", "dir/b.json", "dir/su", "y", "z/y/x.txt", "zz"})
    EXPECT_FALSE(tree.IsDir(notDir)) << notDir;
  // Even the root counts as a directory only while the tree holds a file.
  EmbeddedTree empty({});
  EXPECT_TRUE(empty.Empty());
  EXPECT_FALSE(empty.IsDir(""));
}

TEST(EmbeddedTree, ListTakesDirectChildrenWithTheSuffix) {
  EmbeddedTree tree(kFiles);
  struct Case {
    std::string dir, suffix;
    std::vector<std::string> want;
  };
  // Files in deeper directories are left out, so "dir" does not list dir/sub/d.json. The suffix is
  // compared as plain text and needs no dot.
  const std::vector<Case> cases = {
      {"dir", ".json", {"dir/b.json"}},
      {"dir", "", {"dir/b.json", "dir/c.txt"}},
      {"dir", ".txt", {"dir/c.txt"}},
      {"dir/sub", ".json", {"dir/sub/d.json"}},
      {"", ".txt", {"a.txt", "dir-a.txt"}},
      {"", ".json", {}},
      {"z", "", {}},
      {"di", "", {}},
      {"nope", "", {}},
      {"dirx", "json", {"dirx/e.json"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths(tree.List(c.dir, c.suffix)), c.want) << c.dir << " " << c.suffix;
  }
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The high four bits come first, so 0x3f becomes "3f".
  for (unsigned char b : md) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

TEST(WebDistTree, HoldsTheClientPageWithContentValidators) {
  const EmbeddedTree& tree = WebDistTree();
  ASSERT_FALSE(tree.Empty());
  const EmbeddedFile* index = tree.Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  // Files are sorted (Find relies on it) and carry a quoted strong validator of their content.
  auto files = tree.Files();
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
  for (const EmbeddedFile& f : files) {
    EXPECT_FALSE(f.path.starts_with("/")) << f.path;
    EXPECT_EQ(f.path.find("web/dist"), std::string_view::npos) << f.path;
    // The validator is the first 32 hex digits, or 16 bytes, of the content's SHA-256, inside
    // double quotes that belong to the value.
    EXPECT_EQ(f.etag, "\"" + sha256Hex(f.data).substr(0, 32) + "\"") << f.path;
    // Comparing addresses demands the very same entry, so two files with one path would fail here.
    EXPECT_EQ(tree.Find(f.path), &f) << f.path;
  }
}

}  // namespace
}  // namespace velmora
