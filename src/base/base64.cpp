/*
 * Converts bytes to base64 text and back by regrouping bits: three bytes of 8 bits become four
 * characters of 6 bits. Encode indexes one of two 64-character tables, and Decode reverses that
 * lookup through valueOf. The caller names the alphabet and padding form in each call, and no
 * state is kept between calls.
 */
#include "base/base64.h"

#include <cstdint>

namespace velmora::base64 {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns 0 to 63, or -1 for a character outside the chosen alphabet, "=" included.
int valueOf(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Alphabet::standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::string Encode(std::string_view in, Alphabet alphabet, Padding padding) {
  const std::string_view chars = alphabet == Alphabet::standard ? kStandard : kURL;
  // Unsigned, since a negative char would spread its sign bits over the other bytes of v.
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{p[i]} << 16;
  if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
  out.push_back(chars[(v >> 18) & 63]);
  out.push_back(chars[(v >> 12) & 63]);
  if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
  // One byte left over gives two characters and two "=", two bytes give three and one.
  if (padding == Padding::required) out.append(3 - rest, '=');
  return out;
}

std::optional<std::string> Decode(std::string_view in, Alphabet alphabet, Padding padding) {
  std::string_view body = in;
  if (padding == Padding::required) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    body = in.substr(0, in.size() - pad);
  } else if (in.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = valueOf(c, alphabet);
    if (v < 0) return std::nullopt;  // also a third "=" or one before the end
    // Old bits fall off the top of acc unharmed: at most 6 unread bits remain from earlier
    // characters.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace velmora::base64
