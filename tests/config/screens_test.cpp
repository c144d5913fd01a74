/*
 * Exercises the login screen and room switch screen records from three sides: the rules of their
 * validators, their JSON form and their YAML form. Rule checks and rejected input run from tables
 * whose rows pair an input with the exact message expected. The JSON and YAML tests share helpers
 * that turn a record into text, which is then compared literally or decoded and compared with the
 * record it came from. Two sample screens feed most of this: a filled one that puts many fields
 * through both formats, and a sparse one that shows which keys are left out.
 */
#include "config/screens.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace velmora::config {
namespace {

// These texts are compared whole with what the validators return, so a change of wording there has
// to be repeated here.
const std::string kTitleMsg = "タイトルを1〜80文字で入力してください";
const std::string kSizeMsg = "タイトルの文字サイズは12〜96pxで指定してください";
const std::string kColorMsg = "タイトルの文字色は6桁のカラーコードで指定してください";
const std::string kStyleMsg = "タイトルの部分書式が不正です";
const std::string kDescMsg = "案内文は500文字以内で入力してください";
const std::string kButtonMsg = "ボタンの文言を1〜40文字で入力してください";
const std::string kBackgroundMsg = "背景色は6桁のカラーコードで指定してください";
const std::string kPanelMsg = "入室フォームの背景色は6桁のカラーコードで指定してください";
const std::string kBgImageMsg = "背景画像の指定が不正です";
const std::string kLogoMsg = "ロゴ画像の指定が不正です";
const std::string kCountMsg = "画像は12枚まで設定できます";
const std::string kNameMsg = "切り替え画像の指定が不正です";

// Counts copies, not bytes: repeat("会", 80) is 80 characters but 240 bytes in UTF-8, which is how
// the length rows tell the two measures apart. Zero or a negative n gives "".
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// "" for success, else the error's message.
std::string messageOf(const Status& st) { return st ? "" : st.error().message; }

// The title's initialisers run text, size, colour, styles. Size 0 and colour "" mean not set and
// pass validation; an empty want means the title must be accepted.
struct TitleCase {
  std::string name;
  LoginTitle title;
  std::string want;
};

// Text is checked before size, size before colour and colour before styles. The last three rows
// break several rules at once and expect only the message of the earliest one.
TEST(LoginTitleTest, ValidateRulesInOrder) {
  // Five characters, so style ranges are easy to judge: the end is exclusive, 5 is the largest
  // allowed, and 6 is refused. {0, 3} and {3, 5} touch without overlapping, while {2, 2} covers
  // nothing and fails.
  const std::string five = "abcde";
  // A title of blanks alone, the wide space U+3000 included, counts as missing, yet blanks around
  // real text use up the limit: one blank plus 79 letters makes 80 and passes, one plus 80 makes
  // 81 and fails. Style positions are code points: "日本語です" takes 15 bytes, but an end of 6 is
  // already past it.
  const std::vector<TitleCase> cases = {
      {"plain", {"Velmora", 0, "", {}}, ""},
      {"80 Japanese characters", {repeat("会", 80), 0, "", {}}, ""},
      {"81 Japanese characters", {repeat("会", 81), 0, "", {}}, kTitleMsg},
      {"blanks only", {" \t\u3000 ", 0, "", {}}, kTitleMsg},
      {"empty", {"", 0, "", {}}, kTitleMsg},
      {"surrounding blanks count", {" " + repeat("a", 79), 0, "", {}}, ""},
      {"surrounding blanks count over", {" " + repeat("a", 80), 0, "", {}}, kTitleMsg},
      {"size 12", {"t", 12, "", {}}, ""},
      {"size 96", {"t", 96, "", {}}, ""},
      {"size 11", {"t", 11, "", {}}, kSizeMsg},
      {"size 97", {"t", 97, "", {}}, kSizeMsg},
      {"size negative", {"t", -12, "", {}}, kSizeMsg},
      {"colour mixed case", {"t", 0, "#A1b2C3", {}}, ""},
      {"colour three digits", {"t", 0, "#abc", {}}, kColorMsg},
      {"colour without hash", {"t", 0, "a1b2c3", {}}, kColorMsg},
      {"colour trailing blank", {"t", 0, "#a1b2c3 ", {}}, kColorMsg},
      {"colour name", {"t", 0, "red", {}}, kColorMsg},
      {"adjacent styles", {five, 0, "", {{0, 3, "#ff0000", 0}, {3, 5, "", 20}}}, ""},
      {"overlapping styles", {five, 0, "", {{0, 3, "#ff0000", 0}, {2, 5, "#00ff00", 0}}}, kStyleMsg},
      {"styles out of order", {five, 0, "", {{3, 5, "#ff0000", 0}, {0, 3, "#00ff00", 0}}}, kStyleMsg},
      {"style without colour or size", {five, 0, "", {{0, 3, "", 0}}}, kStyleMsg},
      {"style past the end", {five, 0, "", {{0, 6, "#ff0000", 0}}}, kStyleMsg},
      {"style ending at the end", {five, 0, "", {{4, 5, "#ff0000", 0}}}, ""},
      {"empty style", {five, 0, "", {{2, 2, "#ff0000", 0}}}, kStyleMsg},
      {"negative start", {five, 0, "", {{-1, 2, "#ff0000", 0}}}, kStyleMsg},
      {"style with bad colour", {five, 0, "", {{0, 2, "#ff00", 0}}}, kStyleMsg},
      {"style with colour and bad size", {five, 0, "", {{0, 2, "#ff0000", 11}}}, kStyleMsg},
      {"style with colour and size", {five, 0, "", {{0, 2, "#ff0000", 96}}}, ""},
      {"style size only too big", {five, 0, "", {{0, 2, "", 97}}}, kStyleMsg},
      {"styles count code points", {"日本語です", 0, "", {{0, 5, "#123456", 0}}}, ""},
      {"styles count code points over", {"日本語です", 0, "", {{0, 6, "#123456", 0}}}, kStyleMsg},
      {"first failing rule wins", {"", 11, "bad", {{0, 9, "", 0}}}, kTitleMsg},
      {"size before colour", {"t", 11, "bad", {}}, kSizeMsg},
      {"colour before styles", {"t", 0, "bad", {{0, 9, "", 0}}}, kColorMsg},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(c.title.validate()), c.want) << c.name;
  }
}

// Sets just the two texts that may not be blank and leaves the rest at defaults. It must stay
// valid, since the table below blames any error on the row's own change.
LoginScreen validScreen() {
  LoginScreen s;
  s.Title = "ヴェルモラ会議室";
  s.Button = "入室する";
  return s;
}

// A row holds an edit, not a whole screen, so it shows only the fields that matter to the rule
// under test.
struct ScreenCase {
  std::string name;
  std::function<void(LoginScreen&)> change;
  std::string want;
};

// Rows that break two rules fix the order in which they are reported: main title before English
// title, description before button, background before panel, panel before pictures, and background
// image before logo.
TEST(LoginScreenTest, ValidateRulesInOrder) {
  // Unlike a title, the description is trimmed before it is counted: two blanks, 500 letters and a
  // newline are 503 characters and still pass. An image name must match as a whole, so a leading
  // "../", the switch-art prefix or a .gif ending is refused.
  const std::vector<ScreenCase> cases = {
      {"valid base", [](LoginScreen&) {}, ""},
      {"main title checked", [](LoginScreen& s) { s.Title = "  "; }, kTitleMsg},
      {"main title size checked", [](LoginScreen& s) { s.TitleSize = 97; }, kSizeMsg},
      {"main title colour checked", [](LoginScreen& s) { s.TitleColor = "#12345"; }, kColorMsg},
      {"main title styles checked", [](LoginScreen& s) { s.TitleStyles = {{0, 99, "#123456", 0}}; }, kStyleMsg},
      {"english title blank", [](LoginScreen& s) { s.EnglishTitle = LoginTitle{" ", 0, "", {}}; }, kTitleMsg},
      {"english title valid", [](LoginScreen& s) { s.EnglishTitle = LoginTitle{"Velmora", 40, "#ffffff", {}}; }, ""},
      {"english title styles", [](LoginScreen& s) { s.EnglishTitle = LoginTitle{"abc", 0, "", {{0, 4, "", 20}}}; },
       kStyleMsg},
      {"main title before english title",
       [](LoginScreen& s) {
         // The English title's size 11 would give the size message by itself, so getting the title
         // message shows that the main title was looked at first.
         s.Title = "";
         s.EnglishTitle = LoginTitle{"x", 11, "", {}};
       },
       kTitleMsg},
      {"description of 500", [](LoginScreen& s) { s.Description = repeat("説", 500); }, ""},
      {"description of 501", [](LoginScreen& s) { s.Description = repeat("説", 501); }, kDescMsg},
      {"description trimmed before counting", [](LoginScreen& s) { s.Description = "  " + repeat("a", 500) + "\n"; }, ""},
      {"empty description", [](LoginScreen& s) { s.Description = ""; }, ""},
      {"button of 40", [](LoginScreen& s) { s.Button = repeat("入", 40); }, ""},
      {"button of 41", [](LoginScreen& s) { s.Button = repeat("入", 41); }, kButtonMsg},
      {"button blanks only", [](LoginScreen& s) { s.Button = " \u3000 "; }, kButtonMsg},
      {"button empty", [](LoginScreen& s) { s.Button = ""; }, kButtonMsg},
      {"description before button",
       [](LoginScreen& s) {
         // Both fields fail alone, 501 being one over the limit, and their messages differ, so the
         // one returned reveals the order.
         s.Description = repeat("x", 501);
         s.Button = "";
       },
       kDescMsg},
      {"background colour", [](LoginScreen& s) { s.Background = "#0a0B0c"; }, ""},
      {"background name", [](LoginScreen& s) { s.Background = "red"; }, kBackgroundMsg},
      {"title background present and empty", [](LoginScreen& s) { s.TitleBackground = ""; }, ""},
      {"title background colour", [](LoginScreen& s) { s.TitleBackground = "#000000"; }, ""},
      {"title background name", [](LoginScreen& s) { s.TitleBackground = "red"; }, kBackgroundMsg},
      {"panel colour", [](LoginScreen& s) { s.PanelColor = "#FFFFFF"; }, ""},
      {"panel colour bad", [](LoginScreen& s) { s.PanelColor = "#FFFFFG"; }, kPanelMsg},
      {"background before panel",
       [](LoginScreen& s) {
         s.Background = "x";
         s.PanelColor = "y";
       },
       kBackgroundMsg},
      {"background image webp", [](LoginScreen& s) { s.BackgroundImage = "login-art-3.webp"; }, ""},
      {"background image gif", [](LoginScreen& s) { s.BackgroundImage = "login-art-3.gif"; }, kBgImageMsg},
      {"background image path", [](LoginScreen& s) { s.BackgroundImage = "../login-art-3.png"; }, kBgImageMsg},
      {"background image switch art", [](LoginScreen& s) { s.BackgroundImage = "switch-art-3.png"; }, kBgImageMsg},
      {"logo image", [](LoginScreen& s) { s.LogoImage = "login-art-12.png"; }, ""},
      {"logo image bad", [](LoginScreen& s) { s.LogoImage = "logo.png"; }, kLogoMsg},
      {"panel before pictures",
       [](LoginScreen& s) {
         // "x" is neither a colour code nor an accepted image name, so it breaks both rules at
         // once.
         s.PanelColor = "x";
         s.BackgroundImage = "x";
       },
       kPanelMsg},
      {"background image before logo",
       [](LoginScreen& s) {
         s.BackgroundImage = "x";
         s.LogoImage = "y";
       },
       kBgImageMsg},
      {"hide logo", [](LoginScreen& s) { s.HideLogo = true; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that one row's edit can't leak into the next.
    LoginScreen s = validScreen();
    c.change(s);
    EXPECT_EQ(messageOf(s.Validate()), c.want) << c.name;
  }
}

TEST(RoomSwitchScreenTest, Validate) {
  // Twelve is the largest accepted count. Using one name twelve times also shows that repeats are
  // allowed and count separately.
  std::vector<std::string> twelve(12, "switch-art-1.png");
  std::vector<std::string> thirteen(13, "courtyard");
  // Too many names and bad names together: the count message must win over the name message.
  std::vector<std::string> thirteenBad(13, "bad");
  // A name is either one of the plain words, matched with case, or switch-art- with digits and a
  // .jpg, .png or .webp ending. One bad entry, even an empty string after a good one, fails the
  // whole list.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"courtyard", "library", "terrace"}, ""},
      {{}, ""},
      {{"library", "library"}, ""},
      {{"switch-art-7.jpg", "switch-art-0.png", "switch-art-123.webp"}, ""},
      {twelve, ""},
      {thirteen, kCountMsg},
      {thirteenBad, kCountMsg},
      {{"switch-art-x.jpg"}, kNameMsg},
      {{"other.png"}, kNameMsg},
      {{"courtyard", ""}, kNameMsg},
      {{"Courtyard"}, kNameMsg},
      {{"switch-art-1.gif"}, kNameMsg},
      {{"login-art-1.png"}, kNameMsg},
  };
  for (const auto& [images, want] : cases) {
    // Rows have no name here, so the list itself is printed to identify a failure.
    EXPECT_EQ(messageOf(RoomSwitchScreen{images}.Validate()), want) << ::testing::PrintToString(images);
  }
}

TEST(RoomSwitchScreenTest, ImageNames) {
  using V = std::vector<std::string>;
  // No record at all falls back to the three standard pictures, whereas a record with an empty
  // list yields no pictures. Callers must keep these two states apart.
  EXPECT_EQ(ImageNames(std::nullopt), (V{"courtyard", "library", "terrace"}));
  EXPECT_EQ(ImageNames(RoomSwitchScreen{}), V{});
  EXPECT_EQ(ImageNames(RoomSwitchScreen{{"switch-art-2.png", "library"}}), (V{"switch-art-2.png", "library"}));
  RoomSwitchScreen s{{"terrace"}};
  V copy = s.ImageNames();
  copy.push_back("library");
  EXPECT_EQ(s.Images, V{"terrace"}) << "ImageNames must hand out a copy";
}

// Takes any record with a WriteJSON(JsonWriter&) member. Each call has its own writer, so no
// output carries over between records.
std::string toJSON(const auto& record) {
  JsonWriter w;
  record.WriteJSON(w);
  return w.Take();
}

// The title holds < and >, and the description &, to bring out JSON escaping. The main title's
// styles set colour only and size only, while the English title's style sets both, so each
// optional part is seen both present and absent. Positions count characters: {0, 3} covers 会議室 and
// {3, 4} the "<".
LoginScreen fullScreen() {
  LoginScreen s;
  s.Title = "会議室<ようこそ>";
  s.Description = "説明 & 案内";
  s.Button = "入る";
  s.Background = "#102030";
  s.TitleBackground = "#405060";
  s.TitleSize = 40;
  s.TitleColor = "#ffffff";
  s.TitleStyles = {{0, 3, "#ff0000", 0}, {3, 4, "", 30}};
  s.EnglishTitle = LoginTitle{"Room", 32, "#eeeeee", {{0, 1, "#00ff00", 48}}};
  s.PanelColor = "#000000";
  s.BackgroundImage = "login-art-1.jpg";
  s.LogoImage = "login-art-2.png";
  s.HideLogo = true;
  return s;
}

TEST(ScreensJSONTest, WritesFieldsInOrderAndOmitsEmptyOnes) {
  EXPECT_EQ(toJSON(fullScreen()),
            R"({"title":"会議室\u003cようこそ\u003e","description":"説明 \u0026 案内","button":"入る",)"
            R"("background":"#102030","title_background":"#405060","title_size":40,"title_color":"#ffffff",)"
            R"("title_styles":[{"start":0,"end":3,"color":"#ff0000"},{"start":3,"end":4,"size":30}],)"
            R"("english_title":{"title":"Room","title_size":32,"title_color":"#eeeeee",)"
            R"("title_styles":[{"start":0,"end":1,"color":"#00ff00","size":48}]},)"
            R"("panel_color":"#000000","background_image":"login-art-1.jpg","logo_image":"login-art-2.png",)"
            R"("hide_logo":true})");

  // Description and background are written even when empty. Size 0, an empty colour, no styles, a
  // false hide_logo and unset optionals leave no key.
  LoginScreen minimal;
  minimal.Title = "t";
  minimal.Button = "b";
  EXPECT_EQ(toJSON(minimal), R"({"title":"t","description":"","button":"b","background":""})");

  // For an optional field presence decides, not content: a title background set to "" is still
  // written, so a reader can tell it from one never set.
  minimal.TitleBackground = "";
  minimal.EnglishTitle = LoginTitle{"E", 0, "", {}};
  EXPECT_EQ(toJSON(minimal),
            R"({"title":"t","description":"","button":"b","background":"","title_background":"",)"
            R"("english_title":{"title":"E"}})");

  // An empty list is written as [], neither null nor left out.
  EXPECT_EQ(toJSON(RoomSwitchScreen{}), R"({"images":[]})");
  EXPECT_EQ(toJSON(RoomSwitchScreen{{"library", "switch-art-1.png"}}), R"({"images":["library","switch-art-1.png"]})");
}

TEST(ScreensJSONTest, DecodeReadsBackWhatWasWritten) {
  // The sparse screen matters too: its missing keys must decode to the same defaults the record
  // started with.
  for (const LoginScreen& s : {fullScreen(), validScreen()}) {
    auto decoded = LoginScreenFromJSON(boost::json::parse(toJSON(s)));
    // Must be an ASSERT: the next line dereferences the result, which holds a value only on
    // success.
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, s);
  }
  RoomSwitchScreen r{{"terrace", "switch-art-9.webp"}};
  auto decoded = RoomSwitchScreenFromJSON(boost::json::parse(toJSON(r)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, r);
}

// Keys match without regard to case, unknown keys are skipped along with whatever is nested in
// them, and null leaves a field as if its key were absent.
TEST(ScreensJSONTest, DecodeKeysCaseAndNulls) {
  auto s = LoginScreenFromJSON(boost::json::parse(
      R"({"TITLE":"Big","Button":"go","Title_Size":20,"unknown":{"x":[1,2]},"hide_logo":false,)"
      R"("title_background":null,"english_title":null,"title_styles":null,"description":null})"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->Title, "Big");
  EXPECT_EQ(s->Button, "go");
  EXPECT_EQ(s->TitleSize, 20);
  EXPECT_FALSE(s->TitleBackground.has_value());
  EXPECT_FALSE(s->EnglishTitle.has_value());
  EXPECT_TRUE(s->TitleStyles.empty());
  EXPECT_EQ(s->Description, "");

  // The counterpart of the nulls above: "" and {} do set the optional, to an empty string and a
  // default title. Decoding succeeds without title or button although Validate() refuses such a
  // screen, so it checks types, not rules.
  auto present = LoginScreenFromJSON(boost::json::parse(R"({"title_background":"","english_title":{}})"));
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->TitleBackground.has_value());
  EXPECT_EQ(*present->TitleBackground, "");
  ASSERT_TRUE(present->EnglishTitle.has_value());
  EXPECT_EQ(*present->EnglishTitle, LoginTitle{});

  // Of two keys that differ only in case the later one counts.
  auto later = LoginScreenFromJSON(boost::json::parse(R"({"title":"first","Title":"second"})"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Title, "second");

  // A bare null document decodes to a default screen and is not an error, unlike the array and
  // string documents in the next test.
  auto null = LoginScreenFromJSON(boost::json::value(nullptr));
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, LoginScreen{});
  auto nullSwitch = RoomSwitchScreenFromJSON(boost::json::parse(R"({"images":null})"));
  ASSERT_TRUE(nullSwitch);
  EXPECT_TRUE(nullSwitch->Images.empty());
}

// The message starts with the path to the bad value, with dots between names and [n] for a
// zero-based list index.
TEST(ScreensJSONTest, DecodeRejectsWrongTypes) {
  // Boost.JSON parses 2.0 as a double, so it is refused as an integer despite its whole value.
  // 99999999999 fits 64 bits but not a 32-bit int, and 18446744073709551615 is beyond even signed
  // 64 bits; both report the range, not the type. In [{},5] the empty style passes, so the error
  // names index 1.
  const std::vector<std::pair<std::string, std::string>> screens = {
      {R"([])", "expected an object"},
      {R"("screen")", "expected an object"},
      {R"({"title":5})", "title: expected a string"},
      {R"({"title_size":"20"})", "title_size: expected an integer"},
      {R"({"title_size":20.5})", "title_size: expected an integer"},
      {R"({"title_size":2.0})", "title_size: expected an integer"},
      {R"({"title_size":99999999999})", "title_size: number out of range"},
      {R"({"title_size":18446744073709551615})", "title_size: number out of range"},
      {R"({"hide_logo":"true"})", "hide_logo: expected true or false"},
      {R"({"hide_logo":1})", "hide_logo: expected true or false"},
      {R"({"title_background":false})", "title_background: expected a string"},
      {R"({"title_styles":{"start":1}})", "title_styles: expected an array"},
      {R"({"title_styles":[{"start":"1"}]})", "title_styles[0].start: expected an integer"},
      {R"({"title_styles":[{},5]})", "title_styles[1]: expected an object"},
      {R"({"english_title":"Room"})", "english_title: expected an object"},
      {R"({"english_title":{"title_styles":[{"color":1}]}})", "english_title.title_styles[0].color: expected a string"},
  };
  for (const auto& [body, want] : screens) {
    auto r = LoginScreenFromJSON(boost::json::parse(body));
    // Stops before error() is read from a result that unexpectedly succeeded.
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, want) << body;
  }
  const std::vector<std::pair<std::string, std::string>> switches = {
      {R"({"images":"library"})", "images: expected an array"},
      {R"({"images":["library",3]})", "images[1]: expected a string"},
      {R"({"images":{"0":"library"}})", "images: expected an array"},
  };
  for (const auto& [body, want] : switches) {
    auto r = RoomSwitchScreenFromJSON(boost::json::parse(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, want) << body;
  }
}

// Emitter trouble is reported with EXPECT_TRUE because a gtest ASSERT returns without a value and
// can't be used in a function returning a string. The emitter owns the c_str() buffer; the
// returned string copies it before the emitter goes away.
std::string toYAML(const auto& record) {
  YAML::Emitter out;
  WriteYAML(out, record);
  EXPECT_TRUE(out.good()) << out.GetLastError();
  return out.c_str();
}

TEST(ScreensYAMLTest, RoundTripAndOmittedKeys) {
  LoginScreen full = fullScreen();
  // The second argument is the name that error paths begin with; it need not appear in the YAML
  // text.
  auto back = LoginScreenFromYAML(YAML::Load(toYAML(full)), "login_screen");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, full);

  // Searching for "background" also matches title_background and background_image, so a single
  // check shows that all three keys are missing.
  LoginScreen minimal = validScreen();
  const std::string text = toYAML(minimal);
  // Unlike JSON, the file leaves out an empty background.
  EXPECT_EQ(text.find("background"), std::string::npos) << text;
  EXPECT_EQ(text.find("hide_logo"), std::string::npos) << text;
  EXPECT_EQ(text.find("english_title"), std::string::npos) << text;
  auto minimalBack = LoginScreenFromYAML(YAML::Load(text), "login_screen");
  ASSERT_TRUE(minimalBack);
  EXPECT_EQ(*minimalBack, minimal);

  // The quotes are essential: a YAML key with nothing after it reads as null, not as an empty
  // string, and the difference between set and unset would be lost.
  minimal.TitleBackground = "";
  const std::string withEmpty = toYAML(minimal);
  EXPECT_NE(withEmpty.find("title_background: \"\""), std::string::npos) << withEmpty;
  auto emptyBack = LoginScreenFromYAML(YAML::Load(withEmpty), "login_screen");
  ASSERT_TRUE(emptyBack);
  ASSERT_TRUE(emptyBack->TitleBackground.has_value());
  EXPECT_EQ(*emptyBack->TitleBackground, "");

  // Covers the empty list as well as a filled one, since both must come back equal.
  for (const RoomSwitchScreen& r : {RoomSwitchScreen{}, RoomSwitchScreen{{"courtyard", "switch-art-3.jpg"}}}) {
    auto rb = RoomSwitchScreenFromYAML(YAML::Load(toYAML(r)), "room_switch_screen");
    ASSERT_TRUE(rb) << rb.error().message;
    EXPECT_EQ(*rb, r);
  }
}

TEST(ScreensYAMLTest, ReadErrorsNameTheField) {
  // Repeated keys are an error here, reported at the second one, whereas the JSON reader accepts
  // keys differing only in case and takes the later.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"title: [a]", "line 1: login_screen.title: expected text, found a list"},
      {"title: t\ntitle_size: big", "line 2: login_screen.title_size: expected an integer, found \"big\""},
      {"title_styles:\n  - start: 0\n    end: x", "line 3: login_screen.title_styles[0].end: expected an integer, found \"x\""},
      {"title_styles: {start: 1}", "line 1: login_screen.title_styles: expected a list of title parts"},
      {"english_title: Room", "line 1: login_screen.english_title: expected a mapping"},
      {"hide_logo: maybe", "line 1: login_screen.hide_logo: expected true or false, found \"maybe\""},
      {"title: a\ntitle: b", "line 2: login_screen: key \"title\" is given twice"},
      {"- a", "line 1: login_screen: expected a mapping, found a list"},
  };
  for (const auto& [text, want] : cases) {
    auto r = LoginScreenFromYAML(YAML::Load(text), "login_screen");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, want) << text;
  }
  // A mapping is not taken for a list, just as the JSON reader refuses an object for images.
  auto r = RoomSwitchScreenFromYAML(YAML::Load("images: {a: b}"), "room_switch_screen");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "line 1: room_switch_screen.images: expected a list, found a mapping");
}

}  // namespace
}  // namespace velmora::config
