/*
 * Turns escaped paths and query parts into plain bytes and back, and reduces paths to one
 * canonical form. Both decoders share a routine that differs just in its treatment of the plus
 * sign, and a single bad escape rejects the whole input. Cleaning compares literal text, so an
 * element written as %2e%2e counts as ".." only if it was decoded first.
 */
#include "http/url_path.h"

#include <vector>

namespace velmora::http {
namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes and
      // becomes 'A' (4 * 16 + 1 = 65).
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) { return decode(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return decode(s, true); }

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
      // into hex.
      unsigned char b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // The root has already returned, so this never produces "//".
  if (path.ends_with('/')) out.push_back('/');
  return out;
}

}  // namespace velmora::http
