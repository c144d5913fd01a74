/*
 * Keeps fields in one list, in the order they were added, and finds them by a linear scan. The
 * views that Get and Values return point into that list, so use them before it is next changed.
 */
#include "http/headers.h"

#include <algorithm>

namespace velmora::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first means a replaced field moves to the end.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace velmora::http
