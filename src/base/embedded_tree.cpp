/*
 * Finds files in a table sorted by path, with no index of its own. Find and IsDir search by halves
 * and depend on that order, while List scans the table and keeps its order. The pointers handed
 * out point into the table itself.
 */
#include "base/embedded_tree.h"

#include <algorithm>
#include <string>

namespace velmora {

const EmbeddedFile* EmbeddedTree::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != files_.end() && it->path == path) return &*it;
  return nullptr;
}

bool EmbeddedTree::IsDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  std::string prefix(path);
  prefix.push_back('/');
  // The first entry not less than "maps/" is below that directory if anything is; the slash keeps
  // "maps.txt" from matching.
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

std::vector<const EmbeddedFile*> EmbeddedTree::List(std::string_view dir, std::string_view suffix) const {
  std::string prefix(dir);
  if (!prefix.empty()) prefix.push_back('/');
  std::vector<const EmbeddedFile*> out;
  for (const EmbeddedFile& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view rest = f.path.substr(prefix.size());
    if (rest.find('/') != std::string_view::npos || !rest.ends_with(suffix)) continue;
    out.push_back(&f);
  }
  return out;
}

}  // namespace velmora
