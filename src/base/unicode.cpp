/*
 * Decodes, checks, cleans and quotes UTF-8 text that may be malformed. The functions that walk a
 * string do so through DecodeAt, which moves the index past one code point, or past a single byte
 * when the bytes there are not valid. A bad byte and a real U+FFFD both come back as kReplacement,
 * so callers that care compare how far the index moved: one byte or three.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace velmora::unicode {

// The caller must ensure i < s.size(), as the first byte is read unchecked. The index moves by at
// least one, so loops over it end.
char32_t DecodeAt(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF. These, and
  // continuation bytes without a lead, fall to the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > n) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = p[i + k];
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E3 81 82 goes from 3 to 0xC1 to 0x3042.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Catches what the lead byte alone cannot show: overlong forms such as E0 80 80, surrogates such
  // as ED A0 80, and F4 90 80 80, which is past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no valid encoding; replacing them first keeps the
  // output well formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
// True when the bytes at s[i] decode validly (a literal U+FFFD counts as valid).
bool validAt(std::string_view s, std::size_t i, std::size_t& next) {
  next = i;
  char32_t cp = DecodeAt(s, next);
  if (cp != kReplacement) return true;
  return next - i == 3;  // only a real three-byte U+FFFD advances by three
}
}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t next;
    if (!validAt(s, i, next)) return false;
    i = next;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = DecodeAt(s, i);
    // Each bad byte gets its own U+FFFD, so the result can be up to three times as long as the
    // input.
    if (cp == kReplacement && i - start != 3) {
      AppendUTF8(out, kReplacement);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// A bad byte counts as one: 'a', FF, E3 81 82 gives 3.
std::size_t CodePointCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) DecodeAt(s, i);
  return n;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The result is a view into s and lives only as long as its bytes. A bad byte is not white space,
// so trimming stops there from either side.
std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!IsSpace(DecodeAt(s, next))) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    // Decoding forward from k must land exactly on end, which proves that k starts the last
    // character. For 'x' and U+3000 (78 E3 80 80), k goes from 3 to 1, next becomes 4, and end
    // drops to 1.
    std::size_t next = k;
    char32_t cp = DecodeAt(s, next);
    if (next != end) {
      // The tail is not one well-formed sequence: it is not white space.
      break;
    }
    if (!IsSpace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The zero-width joiner U+200D is outside these ranges, so emoji sequences built with it stay
// whole.
bool IsLayoutControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

std::string RemoveControl(std::string_view s, Controls which) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = DecodeAt(s, i);
    // Category Cc includes tab and line feed, so words or lines parted only by these run together.
    if (utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CC) continue;
    if (which == Controls::ccAndLayout && IsLayoutControl(cp)) continue;
    // Bad bytes are not dropped: decoded as kReplacement, they come out as U+FFFD.
    AppendUTF8(out, cp);
  }
  return out;
}

namespace {
bool isPrint(char32_t cp) {
  // The plain space is the one separator let through. Others, such as U+00A0 and U+3000, are in no
  // category listed below, so Quote escapes them.
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = DecodeAt(s, i);
    // A bad byte is shown by its own value, so FF becomes \xff. A real U+FFFD moves three bytes
    // and is printed as a symbol.
    if (cp == kReplacement && i - start == 1) {
      unsigned char b = static_cast<unsigned char>(s[start]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      continue;
    }
    // In these cases continue moves on to the next character of the outer loop; only default
    // reaches the checks below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrint(cp)) {
      AppendUTF8(out, cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 15]);
    }
  }
  out += "\"";
  return out;
}

}  // namespace velmora::unicode
