#pragma once
// Splitting SDP and candidate lines into their blank-separated fields.
#include <string_view>
#include <vector>

namespace velmora::rtc {

// The non-empty runs between single or repeated blanks.
inline std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace velmora::rtc
