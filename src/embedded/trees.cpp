// Turns the tables emitted by cmake/embed_tree.cmake into EmbeddedTree objects.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/embedded_tree.h"

namespace {
// One row of an embedded table. Lengths are stored beside the pointers, so data may contain zero
// bytes. The field order must match the emitted rows.
struct RawEntry {
  const char* path;
  std::size_t pathSize;
  const char* data;
  std::size_t dataSize;
  const char* etag;
  std::size_t etagSize;
};

std::vector<velmora::EmbeddedFile> convert(const RawEntry* raw, std::size_t count) {
  std::vector<velmora::EmbeddedFile> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back({{raw[i].path, raw[i].pathSize}, {raw[i].data, raw[i].dataSize}, {raw[i].etag, raw[i].etagSize}});
  }
  // Orders the files by path, whatever order the table has.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}
}  // namespace

extern "C" const RawEntry velmora_embed_web_dist[];
// The array is declared without a size, so its length has to come from this separate symbol.
extern "C" const std::size_t velmora_embed_web_dist_count;
extern "C" const RawEntry velmora_embed_stock_maps[];
extern "C" const std::size_t velmora_embed_stock_maps_count;

namespace velmora {

const EmbeddedTree& WebDistTree() {
  // Built once, on the first call, with concurrent first callers waiting. The list is declared
  // before the tree made from it, so it is also destroyed after it.
  static const std::vector<EmbeddedFile> files = convert(velmora_embed_web_dist, velmora_embed_web_dist_count);
  static const EmbeddedTree tree(files);
  return tree;
}

const EmbeddedTree& StockMapTree() {
  static const std::vector<EmbeddedFile> files = convert(velmora_embed_stock_maps, velmora_embed_stock_maps_count);
  static const EmbeddedTree tree(files);
  return tree;
}

}  // namespace velmora
