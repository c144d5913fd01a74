#pragma once
// File-name and colour patterns shared by the configuration, the map format and the HTTP
// front. Each must match the whole text.
#include <array>
#include <string_view>

namespace velmora::config {

// "exhibit-<digits>.(pdf|png|jpg|webp)": an exhibit attached to an iframe zone.
bool IsExhibitFile(std::string_view name);
// "#" and six hexadecimal digits.
bool IsLoginColor(std::string_view value);
// "login-art-<digits>.(jpg|png|webp)": login-screen art.
bool IsLoginImageName(std::string_view name);
// "switch-art-<digits>.(jpg|png|webp)": uploaded room-switch art.
bool IsRoomSwitchUpload(std::string_view name);

// The pictures built into the web client that the room-switch screen offers by default.
inline constexpr std::array<std::string_view, 3> kDefaultRoomSwitchImages = {"courtyard", "library", "terrace"};

}  // namespace velmora::config
