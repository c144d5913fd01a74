#pragma once
// Customisation of two screens of the web client: the login screen (titles with formatted
// parts, texts, colours, pictures) and the room-switch screen (the pictures offered while a
// participant changes maps). The records live in the configuration file (YAML) and travel
// to browsers and administrators as JSON under the same keys.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/error.h"

namespace YAML {
class Node;
class Emitter;
}  // namespace YAML

namespace velmora {
class JsonWriter;
}

namespace velmora::config {

// A formatted part [Start, End) of a title, counted in code points of the untrimmed title.
struct TitleStyle {
  int Start = 0;
  int End = 0;
  std::string Color;  // "#rrggbb"; empty: only the size changes
  int Size = 0;       // pixels; 0: the title's size

  bool operator==(const TitleStyle&) const = default;
  void WriteJSON(JsonWriter& w) const;
};

// A title with its formatting (the English variant of the login title).
struct LoginTitle {
  std::string Title;
  int Size = 0;  // 0: the client's default size
  std::string Color;
  std::vector<TitleStyle> Styles;

  bool operator==(const LoginTitle&) const = default;
  // Checks one title; LoginScreen applies it to its own title fields and to EnglishTitle.
  Status validate() const;
  void WriteJSON(JsonWriter& w) const;
};

struct LoginScreen {
  std::string Title;
  std::string Description;
  std::string Button;
  std::string Background;  // colour code; empty: the default picture scene
  // Absent: same as Background; present and empty: no colour behind the title.
  std::optional<std::string> TitleBackground;
  int TitleSize = 0;
  std::string TitleColor;
  std::vector<TitleStyle> TitleStyles;
  std::optional<LoginTitle> EnglishTitle;
  std::string PanelColor;
  std::string BackgroundImage;  // login-art file in the map directory
  std::string LogoImage;        // login-art file in the map directory
  bool HideLogo = false;

  bool operator==(const LoginScreen&) const = default;
  // The first violation, or success.
  Status Validate() const;
  // The main title as a LoginTitle (title, title_size, title_color, title_styles).
  LoginTitle MainTitle() const;
  void WriteJSON(JsonWriter& w) const;
};

inline constexpr std::size_t kMaxRoomSwitchImages = 12;

struct RoomSwitchScreen {
  // Built-in picture names (kDefaultRoomSwitchImages) or uploaded switch-art file names.
  std::vector<std::string> Images;

  bool operator==(const RoomSwitchScreen&) const = default;
  Status Validate() const;
  // A copy of Images.
  std::vector<std::string> ImageNames() const;
  void WriteJSON(JsonWriter& w) const;
};

// The pictures in force: the configured list, or the built-in pictures when the
// configuration has no room-switch screen.
std::vector<std::string> ImageNames(const std::optional<RoomSwitchScreen>& screen);

// JSON decoding for administration requests. Keys match without regard to letter case,
// unknown keys are ignored, null leaves a field empty (an optional field absent), and a
// JSON type that does not fit a field is an error naming the field. A null value decodes
// to an empty record; the caller decides what null means.
Result<TitleStyle> TitleStyleFromJSON(const boost::json::value& v);
Result<LoginTitle> LoginTitleFromJSON(const boost::json::value& v);
Result<LoginScreen> LoginScreenFromJSON(const boost::json::value& v);
Result<RoomSwitchScreen> RoomSwitchScreenFromJSON(const boost::json::value& v);

// YAML form, used by the configuration file. Reading: `path` names the node in error
// messages ("login_screen"); the node must be a mapping or null.
Result<LoginScreen> LoginScreenFromYAML(const YAML::Node& node, const std::string& path);
Result<RoomSwitchScreen> RoomSwitchScreenFromYAML(const YAML::Node& node, const std::string& path);
// Writing: emits the record as a block mapping (the caller has emitted the key).
void WriteYAML(YAML::Emitter& out, const LoginScreen& screen);
void WriteYAML(YAML::Emitter& out, const RoomSwitchScreen& screen);

}  // namespace velmora::config
