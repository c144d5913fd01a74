#include "hub/text.h"

#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/unicode.h"

namespace velmora::hub {

namespace {

std::optional<std::string> sanitize(std::string_view raw, std::size_t maxCodePoints) {
  // Cc is exactly U+0000-001F and U+007F-009F; invalid bytes come back as U+FFFD.
  std::string cleaned = unicode::RemoveControl(raw);
  std::string_view trimmed = unicode::TrimSpace(cleaned);
  if (trimmed.empty()) return std::nullopt;
  std::size_t end = 0;
  for (std::size_t n = 0; n < maxCodePoints && end < trimmed.size(); ++n) {
    unicode::DecodeAt(trimmed, end);
  }
  return std::string(trimmed.substr(0, end));
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding: whole groups of four, padding only at the very end, no
// white space and no URL alphabet. Unused low bits of the last group are ignored.
std::optional<std::vector<unsigned char>> decodeStdBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  std::string_view body = in.substr(0, in.size() - pad);
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;  // also a third '=' or one in the middle
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

}  // namespace

std::optional<std::string> SanitizeNickname(std::string_view raw) {
  return sanitize(raw, kMaxNicknameCodePoints);
}

std::optional<std::string> SanitizeChatText(std::string_view raw) {
  std::string text(raw);
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return sanitize(text, kMaxChatCodePoints);
}

bool validAvatar(std::string_view picture) {
  if (picture.empty()) return true;
  if (picture.size() > kMaxAvatarChars) return false;
  auto jpeg = decodeStdBase64(picture);
  if (!jpeg || jpeg->empty()) return false;

  TjHandle handle(tjInitDecompress());
  if (!handle) return false;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg->data(), jpeg->size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return false;
  }
  if (width <= 0 || width != height || width > kMaxAvatarSide) return false;

  // libjpeg cannot turn CMYK/YCCK into RGB, so such pictures decode into CMYK pixels.
  const int format = (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) ? TJPF_CMYK : TJPF_RGB;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * tjPixelSize[format]);
  // A warning (such as a premature end of data) also fails: the picture must be complete.
  return tjDecompress2(handle.get(), jpeg->data(), jpeg->size(), pixels.data(), width, 0, height,
                       format, TJFLAG_STOPONWARNING) == 0;
}

}  // namespace velmora::hub
