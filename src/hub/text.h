#pragma once
// Cleaning of participant text (nicknames, chat lines, announcements) and validation of
// avatar pictures before they are stored or passed on to other browsers.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::hub {

inline constexpr std::size_t kMaxNicknameCodePoints = 20;
inline constexpr std::size_t kMaxChatCodePoints = 500;
inline constexpr std::size_t kMaxAvatarChars = 12000;
inline constexpr int kMaxAvatarSide = 96;

// Removes C0/C1 control characters (invalid UTF-8 becomes U+FFFD), trims Unicode white space
// at both ends and keeps the first 20 code points; nullopt when nothing is left.
std::optional<std::string> SanitizeNickname(std::string_view raw);
// As the nickname, but line feeds and tabs become blanks first and 500 code points are kept.
std::optional<std::string> SanitizeChatText(std::string_view raw);

// An avatar is either empty or standard base64 (with padding) of at most 12000 characters
// holding a square JPEG of at most 96 pixels a side that decodes completely.
bool validAvatar(std::string_view picture);

}  // namespace velmora::hub
