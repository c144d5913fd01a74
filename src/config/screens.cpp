/*
 * Holds the rules for the login and room-switch screens and moves them between records, JSON and
 * YAML. Reading is driven by tables that pair a key with a small reader function bound to one
 * member of the record being filled; readJSONObject or yamlfield::ReadMapping walks the input and
 * calls the matching reader. The readers check types only, so ranges, lengths and image names are
 * not judged until Validate is called. A new member needs an entry in the reading table and a line
 * in the writer of each format, or it is lost when a screen is stored and read again.
 */
#include "config/screens.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "config/patterns.h"
#include "config/yaml_fields.h"

namespace velmora::config {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Validation

namespace {

// The messages below spell these limits out in their text, so a change here has to be made there
// too.
constexpr std::size_t kMaxTitleChars = 80;
constexpr std::size_t kMaxDescriptionChars = 500;
constexpr std::size_t kMaxButtonChars = 40;

// 0 stands for a size that was not chosen; the writers leave it out.
bool validFontSize(int size) { return size == 0 || (size >= 12 && size <= 96); }

// An empty colour means that none was chosen.
bool optionalColorOK(std::string_view color) { return color.empty() || IsLoginColor(color); }

}  // namespace

// Used for the main title and the English one alike. The title is counted untrimmed because the
// style parts address positions in the text as stored, and chars is also their upper limit.
Status LoginTitle::validate() const {
  const std::size_t chars = unicode::CodePointCount(Title);
  if (unicode::IsBlank(Title) || chars > kMaxTitleChars) {
    return Fail("タイトルを1〜80文字で入力してください");
  }
  if (!validFontSize(Size)) return Fail("タイトルの文字サイズは12〜96pxで指定してください");
  if (!optionalColorOK(Color)) return Fail("タイトルの文字色は6桁のカラーコードで指定してください");
  // Parts must be sorted and must not overlap, so one running bound checks both.
  std::int64_t bound = 0;
  // Each part covers Start up to but not including End. In a title of 10 characters the parts 0-4
  // and 4-10 pass, while 0-4 and 3-10 fail because 3 is below the bound of 4.
  for (const TitleStyle& s : Styles) {
    // The tests before the cast guarantee that End is above 0, so converting it to an unsigned
    // type cannot wrap.
    const bool range = s.Start >= bound && s.Start < s.End && static_cast<std::size_t>(s.End) <= chars;
    // A part has to change something: without a colour it needs a size, and with a valid colour
    // the size may stay 0.
    const bool look = s.Color.empty() ? s.Size != 0 : IsLoginColor(s.Color);
    if (!range || !look || !validFontSize(s.Size)) return Fail("タイトルの部分書式が不正です");
    bound = s.End;
  }
  return Ok();
}

// Gathers the flat title members into the record that the English title uses, so one set of rules
// covers both. The values are given by position and must follow the member order of LoginTitle.
LoginTitle LoginScreen::MainTitle() const { return LoginTitle{Title, TitleSize, TitleColor, TitleStyles}; }

Status LoginScreen::Validate() const {
  if (auto st = MainTitle().validate(); !st) return st;
  // The English title is optional as a whole, but one that is present must pass every title rule,
  // including not being blank.
  if (EnglishTitle) {
    if (auto st = EnglishTitle->validate(); !st) return st;
  }
  // Surrounding space is ignored for the count only; the stored text keeps it. Unlike the button
  // below, the description may be blank.
  if (unicode::CodePointCount(unicode::TrimSpace(Description)) > kMaxDescriptionChars) {
    return Fail("案内文は500文字以内で入力してください");
  }
  if (unicode::IsBlank(Button) || unicode::CodePointCount(unicode::TrimSpace(Button)) > kMaxButtonChars) {
    return Fail("ボタンの文言を1〜40文字で入力してください");
  }
  // A title background that is set but empty is accepted, as is one that is not set at all.
  if (!optionalColorOK(Background) || (TitleBackground && !optionalColorOK(*TitleBackground))) {
    return Fail("背景色は6桁のカラーコードで指定してください");
  }
  if (!optionalColorOK(PanelColor)) return Fail("入室フォームの背景色は6桁のカラーコードで指定してください");
  // An empty image name means that no image is set.
  if (!BackgroundImage.empty() && !IsLoginImageName(BackgroundImage)) return Fail("背景画像の指定が不正です");
  if (!LogoImage.empty() && !IsLoginImageName(LogoImage)) return Fail("ロゴ画像の指定が不正です");
  return Ok();
}

// An empty list passes, and repeated names are not refused. Each name must be a built-in picture
// or follow the upload pattern; whether the uploaded file exists is not checked here.
Status RoomSwitchScreen::Validate() const {
  if (Images.size() > kMaxRoomSwitchImages) return Fail("画像は12枚まで設定できます");
  for (const std::string& name : Images) {
    const bool builtIn =
        std::find(kDefaultRoomSwitchImages.begin(), kDefaultRoomSwitchImages.end(), name) != kDefaultRoomSwitchImages.end();
    if (!builtIn && !IsRoomSwitchUpload(name)) return Fail("切り替え画像の指定が不正です");
  }
  return Ok();
}

std::vector<std::string> RoomSwitchScreen::ImageNames() const { return Images; }

// A missing screen and a screen with an empty list differ: the first gives the built-in pictures,
// the second gives no pictures.
std::vector<std::string> ImageNames(const std::optional<RoomSwitchScreen>& screen) {
  if (screen) return screen->ImageNames();
  return std::vector<std::string>(kDefaultRoomSwitchImages.begin(), kDefaultRoomSwitchImages.end());
}

// ---------------------------------------------------------------------------------------
// JSON writing (field order of the records; empty optional members left out)

namespace {

// Writes into the object that the caller has open. Both title forms use the same key, and an empty
// list leaves out the key as well.
void writeStyles(JsonWriter& w, const std::vector<TitleStyle>& styles) {
  if (styles.empty()) return;
  w.Key("title_styles").BeginArray();
  for (const TitleStyle& s : styles) s.WriteJSON(w);
  w.EndArray();
}

}  // namespace

// Start and end are written even at 0, because 0 is a real position; colour and size are left out
// when not chosen.
void TitleStyle::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Field("start", Start);
  w.Field("end", End);
  if (!Color.empty()) w.Field("color", Color);
  if (Size != 0) w.Field("size", Size);
  w.EndObject();
}

void LoginTitle::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Field("title", Title);
  if (Size != 0) w.Field("title_size", Size);
  if (!Color.empty()) w.Field("title_color", Color);
  writeStyles(w, Styles);
  w.EndObject();
}

// The main title's members lie flat in the screen object, while the English title is a nested
// object with the same key names.
void LoginScreen::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Field("title", Title);
  w.Field("description", Description);
  w.Field("button", Button);
  w.Field("background", Background);
  // Tests presence, not content: an empty but set value is written as "", so it does not turn into
  // a missing one when read back.
  if (TitleBackground) w.Field("title_background", *TitleBackground);
  if (TitleSize != 0) w.Field("title_size", TitleSize);
  if (!TitleColor.empty()) w.Field("title_color", TitleColor);
  writeStyles(w, TitleStyles);
  if (EnglishTitle) {
    w.Key("english_title");
    EnglishTitle->WriteJSON(w);
  }
  if (!PanelColor.empty()) w.Field("panel_color", PanelColor);
  if (!BackgroundImage.empty()) w.Field("background_image", BackgroundImage);
  if (!LogoImage.empty()) w.Field("logo_image", LogoImage);
  if (HideLogo) w.Field("hide_logo", true);
  w.EndObject();
}

void RoomSwitchScreen::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  // Browsers expect a list here, never null.
  w.Key("images").BeginArray();
  for (const std::string& name : Images) w.String(name);
  w.EndArray();
  w.EndObject();
}

// ---------------------------------------------------------------------------------------
// JSON reading

namespace {

using JReader = std::function<Status(const json::value&, const std::string& path)>;

// One row of a reading table. The reader holds a reference to its target, so the record must
// outlive the table.
struct JField {
  std::string_view key;
  JReader read;
};

// Gives "title" at the top level and "english_title.title_size" for a nested member.
std::string joinPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

// At the top level the path is empty, and the message then stands without a leading colon.
Error jsonError(const std::string& path, std::string_view problem) {
  if (path.empty()) return Error(std::string(problem));
  return Error(path + ": " + std::string(problem));
}

// Only a number out of range gets its own wording; a fractional value for a whole number is
// reported as "expected an integer".
Error jsonError(const std::string& path, const jsonfield::FieldError& e, std::string_view expected) {
  if (e.problem == jsonfield::Problem::outOfRange) return jsonError(path, "number out of range");
  return jsonError(path, "expected " + std::string(expected));
}

// A reader of one plain field; `expected` words the error for a value that does not fit.
template <class T>
JReader jValue(T& out, std::string_view expected) {
  // out is held by reference and expected as a view, so the wording passed in must outlive the
  // reader; the callers here use string literals.
  return [&out, expected](const json::value& v, const std::string& path) -> Status {
    if (auto st = jsonfield::Read(v, out); !st) return std::unexpected(jsonError(path, st.error(), expected));
    return Ok();
  };
}

// Members apply in document order, so of two keys that differ only in case the later wins.
Status readJSONObject(const json::value& v, const std::string& path, const std::vector<JField>& fields) {
  // Null counts as an object without members and leaves the targets as they are.
  if (v.is_null()) return Ok();
  if (!v.is_object()) return std::unexpected(jsonError(path, "expected an object"));
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    for (const JField& f : fields) {
      // Keys that match no row are ignored. The path is built from the table's spelling, so errors
      // show the standard key even if the document wrote it in other letter case.
      if (!jsonfield::KeyIs(key, f.key, jsonfield::Keys::anyCase)) continue;
      if (auto st = f.read(member.value(), joinPath(path, f.key)); !st) return st;
      break;
    }
  }
  return Ok();
}

JReader jText(std::string& out) { return jValue(out, "a string"); }
// Null empties an optional text.
JReader jOptionalText(std::optional<std::string>& out) { return jValue(out, "a string"); }
JReader jInt(int& out) { return jValue(out, "an integer"); }
JReader jFlag(bool& out) { return jValue(out, "true or false"); }

// Clearing first makes a null empty the list, and makes a second spelling of the key replace it
// instead of adding to it.
JReader jTextList(std::vector<std::string>& out) {
  return [&out](const json::value& v, const std::string& path) -> Status {
    out.clear();
    if (v.is_null()) return Ok();
    if (!v.is_array()) return std::unexpected(jsonError(path, "expected an array"));
    const json::array& a = v.get_array();
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      std::string item;
      // The reader made here refers to the local item and runs at once, before item is moved into
      // the list.
      if (auto st = jText(item)(a[i], path + "[" + std::to_string(i) + "]"); !st) return st;
      out.push_back(std::move(item));
    }
    return Ok();
  };
}

Status readTitleStyle(const json::value& v, const std::string& path, TitleStyle& s) {
  return readJSONObject(v, path,
                        {{"start", jInt(s.Start)}, {"end", jInt(s.End)}, {"color", jText(s.Color)}, {"size", jInt(s.Size)}});
}

// clear followed by resize gives every part default values; resize alone would keep old parts, and
// keys missing from the new ones would retain their former values. The size is fixed before the
// loop, so the references to out[i] stay valid.
JReader jStyles(std::vector<TitleStyle>& out) {
  return [&out](const json::value& v, const std::string& path) -> Status {
    out.clear();
    if (v.is_null()) return Ok();
    if (!v.is_array()) return std::unexpected(jsonError(path, "expected an array"));
    const json::array& a = v.get_array();
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto st = readTitleStyle(a[i], path + "[" + std::to_string(i) + "]", out[i]); !st) return st;
    }
    return Ok();
  };
}

Status readLoginTitle(const json::value& v, const std::string& path, LoginTitle& t) {
  return readJSONObject(v, path,
                        {{"title", jText(t.Title)},
                         {"title_size", jInt(t.Size)},
                         {"title_color", jText(t.Color)},
                         {"title_styles", jStyles(t.Styles)}});
}

// Null removes the title. Otherwise the members are read into a copy, and the old value stays in
// place if any of them fails.
JReader jOptionalTitle(std::optional<LoginTitle>& out) {
  return [&out](const json::value& v, const std::string& path) -> Status {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    // Starts from the value already present, so two spellings of the key in one document merge
    // their members, with the later one winning where both set the same member.
    LoginTitle t = out.value_or(LoginTitle{});
    if (auto st = readLoginTitle(v, path, t); !st) return st;
    out = std::move(t);
    return Ok();
  };
}

}  // namespace

// The empty path makes errors begin with the member name, as in "start: expected an integer".
Result<TitleStyle> TitleStyleFromJSON(const json::value& v) {
  TitleStyle s;
  if (auto st = readTitleStyle(v, "", s); !st) return std::unexpected(st.error());
  return s;
}

Result<LoginTitle> LoginTitleFromJSON(const json::value& v) {
  LoginTitle t;
  if (auto st = readLoginTitle(v, "", t); !st) return std::unexpected(st.error());
  return t;
}

// Members whose keys are absent keep the defaults of LoginScreen. The result has not been through
// Validate.
Result<LoginScreen> LoginScreenFromJSON(const json::value& v) {
  LoginScreen s;
  auto st = readJSONObject(v, "",
                           {{"title", jText(s.Title)},
                            {"description", jText(s.Description)},
                            {"button", jText(s.Button)},
                            {"background", jText(s.Background)},
                            {"title_background", jOptionalText(s.TitleBackground)},
                            {"title_size", jInt(s.TitleSize)},
                            {"title_color", jText(s.TitleColor)},
                            {"title_styles", jStyles(s.TitleStyles)},
                            {"english_title", jOptionalTitle(s.EnglishTitle)},
                            {"panel_color", jText(s.PanelColor)},
                            {"background_image", jText(s.BackgroundImage)},
                            {"logo_image", jText(s.LogoImage)},
                            {"hide_logo", jFlag(s.HideLogo)}});
  if (!st) return std::unexpected(st.error());
  return s;
}

// A bad entry is reported by its place, as in "images[2]: expected a string".
Result<RoomSwitchScreen> RoomSwitchScreenFromJSON(const json::value& v) {
  RoomSwitchScreen s;
  if (auto st = readJSONObject(v, "", {{"images", jTextList(s.Images)}}); !st) return std::unexpected(st.error());
  return s;
}

// ---------------------------------------------------------------------------------------
// YAML reading and writing of the screens

namespace {

using yamlfield::Reader;

// The YAML keys are the same as in readTitleStyle, and the two tables have to be kept in step.
Status readYAMLStyle(const YAML::Node& n, const std::string& path, TitleStyle& s) {
  return yamlfield::ReadMapping(n, path,
                                {{"start", yamlfield::Int(s.Start)},
                                 {"end", yamlfield::Int(s.End)},
                                 {"color", yamlfield::Text(s.Color)},
                                 {"size", yamlfield::Int(s.Size)}});
}

// The YAML counterpart of jStyles, with the same replacement of earlier parts and an empty list
// for null.
Reader yamlStyles(std::vector<TitleStyle>& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    out.clear();
    if (n.IsNull()) return Ok();
    if (!n.IsSequence()) return std::unexpected(yamlfield::At(n, path, "expected a list of title parts"));
    out.resize(n.size());
    // The node is walked by iterator, so the index for the target and the error path is counted by
    // hand.
    std::size_t i = 0;
    for (const YAML::Node& item : n) {
      if (auto st = readYAMLStyle(item, path + "[" + std::to_string(i) + "]", out[i]); !st) return st;
      ++i;
    }
    return Ok();
  };
}

// Reads into a local string first, so a value of the wrong kind leaves out as it was.
Reader yamlOptionalText(std::optional<std::string>& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    if (n.IsNull()) {
      out.reset();
      return Ok();
    }
    std::string text;
    if (auto st = yamlfield::Text(text)(n, path); !st) return st;
    out = std::move(text);
    return Ok();
  };
}

// Builds a fresh title and stores it only when the whole mapping has been read. Unlike
// jOptionalTitle it does not start from an earlier value.
Reader yamlOptionalTitle(std::optional<LoginTitle>& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    if (n.IsNull()) {
      out.reset();
      return Ok();
    }
    if (!n.IsMap()) return std::unexpected(yamlfield::At(n, path, "expected a mapping"));
    LoginTitle t;
    auto st = yamlfield::ReadMapping(n, path,
                                     {{"title", yamlfield::Text(t.Title)},
                                      {"title_size", yamlfield::Int(t.Size)},
                                      {"title_color", yamlfield::Text(t.Color)},
                                      {"title_styles", yamlStyles(t.Styles)}});
    if (!st) return st;
    out = std::move(t);
    return Ok();
  };
}

void emitText(YAML::Emitter& out, const char* key, const std::string& value) {
  // Always double-quoted: no text can be mistaken for a number, a boolean or null.
  out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
}

// Follows the omission rules of the JSON writer. Numbers go out unquoted so that they are integers
// in YAML, while the colour goes through emitText.
void emitStyles(YAML::Emitter& out, const std::vector<TitleStyle>& styles) {
  if (styles.empty()) return;
  out << YAML::Key << "title_styles" << YAML::Value << YAML::BeginSeq;
  for (const TitleStyle& s : styles) {
    out << YAML::BeginMap;
    out << YAML::Key << "start" << YAML::Value << s.Start;
    out << YAML::Key << "end" << YAML::Value << s.End;
    if (!s.Color.empty()) emitText(out, "color", s.Color);
    if (s.Size != 0) out << YAML::Key << "size" << YAML::Value << s.Size;
    out << YAML::EndMap;
  }
  out << YAML::EndSeq;
}

}  // namespace

// The caller passes the place of the node in its document as path, so errors name the full
// position and not just the member.
Result<LoginScreen> LoginScreenFromYAML(const YAML::Node& node, const std::string& path) {
  LoginScreen s;
  auto st = yamlfield::ReadMapping(node, path,
                                   {{"title", yamlfield::Text(s.Title)},
                                    {"description", yamlfield::Text(s.Description)},
                                    {"button", yamlfield::Text(s.Button)},
                                    {"background", yamlfield::Text(s.Background)},
                                    {"title_background", yamlOptionalText(s.TitleBackground)},
                                    {"title_size", yamlfield::Int(s.TitleSize)},
                                    {"title_color", yamlfield::Text(s.TitleColor)},
                                    {"title_styles", yamlStyles(s.TitleStyles)},
                                    {"english_title", yamlOptionalTitle(s.EnglishTitle)},
                                    {"panel_color", yamlfield::Text(s.PanelColor)},
                                    {"background_image", yamlfield::Text(s.BackgroundImage)},
                                    {"logo_image", yamlfield::Text(s.LogoImage)},
                                    {"hide_logo", yamlfield::Flag(s.HideLogo)}});
  if (!st) return std::unexpected(st.error());
  return s;
}

// As with the JSON reader, names are taken as they come; RoomSwitchScreen::Validate decides
// whether they are allowed.
Result<RoomSwitchScreen> RoomSwitchScreenFromYAML(const YAML::Node& node, const std::string& path) {
  RoomSwitchScreen s;
  if (auto st = yamlfield::ReadMapping(node, path, {{"images", yamlfield::TextList(s.Images)}}); !st) {
    return std::unexpected(st.error());
  }
  return s;
}

// Title, description and button are written even when empty. The background is left out when
// empty, whereas the JSON writer always includes it.
void WriteYAML(YAML::Emitter& out, const LoginScreen& s) {
  out << YAML::BeginMap;
  emitText(out, "title", s.Title);
  emitText(out, "description", s.Description);
  emitText(out, "button", s.Button);
  if (!s.Background.empty()) emitText(out, "background", s.Background);
  // An empty but set value is emitted as "", which yamlOptionalText reads back as set; only null
  // or a missing key means not set.
  if (s.TitleBackground) emitText(out, "title_background", *s.TitleBackground);
  if (s.TitleSize != 0) out << YAML::Key << "title_size" << YAML::Value << s.TitleSize;
  if (!s.TitleColor.empty()) emitText(out, "title_color", s.TitleColor);
  emitStyles(out, s.TitleStyles);
  if (s.EnglishTitle) {
    const LoginTitle& t = *s.EnglishTitle;
    // The nested mapping must be closed before the next key, or the panel colour and the keys
    // after it would become members of the English title.
    out << YAML::Key << "english_title" << YAML::Value << YAML::BeginMap;
    emitText(out, "title", t.Title);
    if (t.Size != 0) out << YAML::Key << "title_size" << YAML::Value << t.Size;
    if (!t.Color.empty()) emitText(out, "title_color", t.Color);
    emitStyles(out, t.Styles);
    out << YAML::EndMap;
  }
  if (!s.PanelColor.empty()) emitText(out, "panel_color", s.PanelColor);
  if (!s.BackgroundImage.empty()) emitText(out, "background_image", s.BackgroundImage);
  if (!s.LogoImage.empty()) emitText(out, "logo_image", s.LogoImage);
  if (s.HideLogo) out << YAML::Key << "hide_logo" << YAML::Value << true;
  out << YAML::EndMap;
}

void WriteYAML(YAML::Emitter& out, const RoomSwitchScreen& s) {
  out << YAML::BeginMap << YAML::Key << "images" << YAML::Value;
  if (s.Images.empty()) {
    // Flow style writes the empty list as [], so the key visibly holds a list; the distinction
    // matters because a present but empty list offers no pictures at all.
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  } else {
    out << YAML::BeginSeq;
    // Names are double-quoted for the same reason as in emitText: they must read back as text.
    for (const std::string& name : s.Images) out << YAML::DoubleQuoted << name;
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
}

}  // namespace velmora::config
