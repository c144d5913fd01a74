#pragma once
// Read-only file trees compiled into the binary (the web client and the stock maps).
// Paths are relative to the tree's root, "/"-separated, without a leading slash.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
  std::string_view etag;  // quoted strong validator derived from the content
};

class EmbeddedTree {
 public:
  // The table produced at build time (sorted by path).
  explicit EmbeddedTree(std::span<const EmbeddedFile> files) : files_(files) {}

  bool Empty() const { return files_.empty(); }
  const EmbeddedFile* Find(std::string_view path) const;
  // True when some file lies below path + "/".
  bool IsDir(std::string_view path) const;
  // Files directly inside dir (no deeper) whose names end with suffix, sorted by path.
  std::vector<const EmbeddedFile*> List(std::string_view dir, std::string_view suffix) const;
  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

// The two trees of this program.
const EmbeddedTree& WebDistTree();
const EmbeddedTree& StockMapTree();

}  // namespace velmora
