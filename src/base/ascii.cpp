/*
 * Folds whole strings by copying the input and changing the copy one byte at a time.
 */
#include "base/ascii.h"

namespace velmora::ascii {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

}  // namespace velmora::ascii
