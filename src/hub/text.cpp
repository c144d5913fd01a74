#include "hub/text.h"

#include <turbojpeg.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/unicode.h"

namespace velmora::hub {

namespace {

std::optional<std::string> sanitize(std::string_view raw, std::size_t maxCodePoints, unicode::Controls controls) {
  // Cc is exactly U+0000-001F and U+007F-009F; invalid bytes come back as U+FFFD.
  std::string cleaned = unicode::RemoveControl(raw, controls);
  std::string_view trimmed = unicode::TrimSpace(cleaned);
  if (trimmed.empty()) return std::nullopt;
  std::size_t end = 0;
  for (std::size_t n = 0; n < maxCodePoints && end < trimmed.size(); ++n) {
    unicode::DecodeAt(trimmed, end);
  }
  return std::string(trimmed.substr(0, end));
}

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDestroy>;

}  // namespace

std::optional<std::string> SanitizeNickname(std::string_view raw) {
  // A name is shown beside others' names and text: nothing in it may reorder or hide them.
  return sanitize(raw, kMaxNicknameCodePoints, unicode::Controls::ccAndLayout);
}

std::optional<std::string> SanitizeChatText(std::string_view raw) {
  std::string text(raw);
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return sanitize(text, kMaxChatCodePoints, unicode::Controls::cc);
}

bool validAvatar(std::string_view picture) {
  if (picture.empty()) return true;
  if (picture.size() > kMaxAvatarChars) return false;
  // Standard base64 with padding: whole groups of four, no white space, no URL alphabet.
  const auto decoded = base64::Decode(picture, base64::Alphabet::standard, base64::Padding::required);
  if (!decoded || decoded->empty()) return false;
  const auto* jpeg = reinterpret_cast<const unsigned char*>(decoded->data());

  TjHandle handle(tjInitDecompress());
  if (!handle) return false;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg, decoded->size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return false;
  }
  if (width <= 0 || width != height || width > kMaxAvatarSide) return false;

  // libjpeg cannot turn CMYK/YCCK into RGB, so such pictures decode into CMYK pixels.
  const int format = (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) ? TJPF_CMYK : TJPF_RGB;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * tjPixelSize[format]);
  // A warning (such as a premature end of data) also fails: the picture must be complete.
  return tjDecompress2(handle.get(), jpeg, decoded->size(), pixels.data(), width, 0, height,
                       format, TJFLAG_STOPONWARNING) == 0;
}

}  // namespace velmora::hub
