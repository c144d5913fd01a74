/*
 * Covers the life of a map record: validation with its messages and clean-up, the JSON text,
 * saving to and loading from map.json, parsing of hostile or odd input, copying, and the search
 * for an exhibit in use. Validation changes the record it is given, and saving runs validation
 * first, so several tests compare against the record as it stands after the call. Loading and
 * parsing do not validate; they upgrade old zone types or check types and number ranges, and leave
 * the limits to the next save. Tests that touch the disk work in a TempDir of their own.
 */
#include "config/map_spec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "support/temp_dir.h"

namespace velmora::config {
namespace {

using velmora::testing::ReadAll;
using velmora::testing::TempDir;

// The label is optional because most rows do not concern it. The strings are taken by value and
// moved in, so blanks around an ID or label arrive untouched and the trimming is left to the code
// under test.
ZoneSpec Rect(std::string id, std::string type, double x, double y, double w, double h, std::string label = "") {
  ZoneSpec z;
  z.ID = std::move(id);
  z.Type = std::move(type);
  z.X = x;
  z.Y = y;
  z.W = w;
  z.H = h;
  z.Label = std::move(label);
  return z;
}

// A map that passes every rule. A row in the tables changes as little of it as possible, so that
// the message it gets can be put down to that change.
MapSpec BaseMap() {
  MapSpec m;
  m.Background = "bg.png";
  m.Width = 1000;
  m.Height = 800;
  m.Spawn = {500, 400};
  m.VoiceRadius = 190;
  return m;
}

// The count is of whole strings, not bytes: Repeat("机", 21) is 21 characters but 63 bytes in
// UTF-8. The rows on length limits depend on this difference.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string ErrorOf(const Status& st) { return st ? std::string() : st.error().message; }

// ---------------------------------------------------------------------------------------
// Validation rules, in rule order. An empty message means the map passes.

struct ValidateCase {
  std::string name;
  // Receives a fresh copy of the base map and may change anything in it.
  std::function<void(MapSpec&)> edit;
  // The complete message, not a prefix, so two rules with similar wording cannot be mixed up.
  std::string want;
};

// The messages state inclusive limits, and the table tries both sides: 200 and 120000 pass for a
// side, 199 and 120001 fail; 20 and 5000 pass for the radius, 19 and 5001 fail.
const std::string kSize = "マップサイズは 200〜120000 px の範囲で指定してください";
const std::string kRadius = "近接音声の範囲（voice_radius）は 20〜5000 px の範囲で指定してください";
const std::string kSpawn = "初期スポーン座標がマップ範囲外です";
const std::string kBackground = "背景画像ファイル名が不正です";
const std::string kZoneCount = "ゾーン数は最大128個までです";
const std::string kExhibit = "資料展示・案内の設定を確認してください";

// Names the zone by its place in the list, counted from 1, since an ID that is blank or too long
// is of little use in a message. The blank second zone in the table is therefore number 2.
std::string IDMessage(int n) { return "ゾーン #" + std::to_string(n) + " の ID を1〜64文字で指定してください"; }
// Expects q with its quotes and escapes already in place, as do the helpers below. An ID holding a
// tab and a quote has to appear as "a\tb\"c" in the message. The text leaves out podium, which is
// still accepted as an old name for announcement.
std::string TypeMessage(std::string_view q) {
  return "ゾーン " + std::string(q) + " の種別は iframe、wall、spawn、announcement、discussion から選んでください";
}
// The label limit counts characters after trimming: 60 times 壁 is 180 bytes and passes, 61
// characters fail.
std::string LabelMessage(std::string_view q) { return "ゾーン " + std::string(q) + " の表示名は60文字以内にしてください"; }
// The far edge counts as well as the origin. On the 1000 by 800 base map 991 + 10 = 1001 fails,
// while 0 + 1000 passes. For x and w of 1e308 the sum overflows to infinity and must fail rather
// than wrap round or slip through.
std::string PositionMessage(std::string_view q) { return "ゾーン " + std::string(q) + " の位置・サイズがマップ範囲外です"; }
// Two forms are accepted: an http or https address with a host, in any letter case, or the one
// guide page followed by "#". The fragment may be empty, but its "#" may not be missing, and a bad
// escape in it fails. A blank URL is fine.
std::string URLMessage(std::string_view q) {
  return "ゾーン " + std::string(q) + " の資料 URL は http:// または https:// で指定してください";
}

// The zone lies well inside the base map and has a short label, so rows built on it fail on
// exhibit or URL rules and not on earlier ones.
ZoneSpec Iframe(std::string id, std::string url) {
  ZoneSpec z = Rect(std::move(id), "iframe", 100, 100, 50, 50, "展示");
  z.URL = std::move(url);
  return z;
}

TEST(ValidateMapSpec, RulesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows with two faults settle which rule speaks first: size before radius, radius before initial
  // position, that before background, a duplicate ID before the type, position before exhibit
  // settings, and zone rules before geometry. Rows that shrink the map also move the initial
  // position to (100, 100), since (500, 400) would lie outside a 200 by 200 map and blur the
  // result. Keep new rows to one fault unless they are about order.
  const std::vector<ValidateCase> cases = {
      {"base map passes", [](MapSpec&) {}, ""},
      // Size.
      {"200 by 200 passes", [](MapSpec& m) { m.Width = m.Height = 200; m.Spawn = {100, 100}; }, ""},
      {"120000 by 120000 passes", [](MapSpec& m) { m.Width = m.Height = 120000; }, ""},
      {"width 199", [](MapSpec& m) { m.Width = 199; m.Spawn = {100, 100}; }, kSize},
      {"height 199", [](MapSpec& m) { m.Height = 199; m.Spawn = {100, 100}; }, kSize},
      {"width 120001", [](MapSpec& m) { m.Width = 120001; }, kSize},
      {"height 120001", [](MapSpec& m) { m.Height = 120001; }, kSize},
      {"width NaN", [nan](MapSpec& m) { m.Width = nan; }, kSize},
      {"height infinite", [](MapSpec& m) { m.Height = INFINITY; }, kSize},
      {"size before radius", [](MapSpec& m) { m.Width = 10; m.VoiceRadius = 1; }, kSize},
      // Voice radius.
      {"radius 20", [](MapSpec& m) { m.VoiceRadius = 20; }, ""},
      {"radius 5000", [](MapSpec& m) { m.VoiceRadius = 5000; }, ""},
      {"radius 19", [](MapSpec& m) { m.VoiceRadius = 19; }, kRadius},
      {"radius 5001", [](MapSpec& m) { m.VoiceRadius = 5001; }, kRadius},
      {"radius NaN", [nan](MapSpec& m) { m.VoiceRadius = nan; }, kRadius},
      {"radius before spawn", [](MapSpec& m) { m.VoiceRadius = 0; m.Spawn = {-1, -1}; }, kRadius},
      // Initial position.
      {"spawn on right border", [](MapSpec& m) { m.Spawn = {1000, 400}; }, ""},
      {"spawn on bottom border", [](MapSpec& m) { m.Spawn = {500, 800}; }, ""},
      {"spawn at origin", [](MapSpec& m) { m.Spawn = {0, 0}; }, ""},
      {"spawn one pixel right", [](MapSpec& m) { m.Spawn = {1001, 400}; }, kSpawn},
      {"spawn one pixel below", [](MapSpec& m) { m.Spawn = {500, 801}; }, kSpawn},
      {"spawn negative x", [](MapSpec& m) { m.Spawn = {-1, 400}; }, kSpawn},
      {"spawn negative y", [](MapSpec& m) { m.Spawn = {500, -0.5}; }, kSpawn},
      {"spawn NaN", [nan](MapSpec& m) { m.Spawn = {nan, 10}; }, kSpawn},
      {"spawn before background", [](MapSpec& m) { m.Spawn = {-1, 0}; m.Background = ""; }, kSpawn},
      // Background.
      {"background with slash", [](MapSpec& m) { m.Background = "a/bg.png"; }, kBackground},
      {"background with backslash", [](MapSpec& m) { m.Background = "a\\bg.png"; }, kBackground},
      {"background with two dots", [](MapSpec& m) { m.Background = "bg..png"; }, kBackground},
      {"background of blanks", [](MapSpec& m) { m.Background = " \t\u3000"; }, kBackground},
      {"background empty", [](MapSpec& m) { m.Background = ""; }, kBackground},
      {"background one dot passes", [](MapSpec& m) { m.Background = "stock-04.seminar.svg"; }, ""},
      // Zone count.
      {"128 zones pass",
       [](MapSpec& m) {
         // IDs must differ or the duplicate rule would fire. The last zone spans x = 127 to 132,
         // well inside the map, and overlapping discussion zones are allowed.
         for (int i = 0; i < 128; ++i) m.Zones.push_back(Rect("z" + std::to_string(i), "discussion", i, 0, 5, 5));
       },
       ""},
      {"129 zones fail before any zone is looked at",
       [](MapSpec& m) {
         // Every zone here breaks several rules at once: blank ID, unknown type, negative x and no
         // size. Getting the count message proves that the number of zones is checked before the
         // loop over them.
         for (int i = 0; i < 129; ++i) m.Zones.push_back(Rect("", "bogus", -5, 0, 0, 0));
       },
       kZoneCount},
      // Zone IDs.
      {"64 ASCII letters pass", [](MapSpec& m) { m.Zones = {Rect(std::string(64, 'a'), "wall", 0, 0, 10, 10)}; }, ""},
      {"65 ASCII letters fail", [](MapSpec& m) { m.Zones = {Rect(std::string(65, 'a'), "wall", 0, 0, 10, 10)}; },
       IDMessage(1)},
      {"21 Japanese characters (63 bytes) pass",
       [](MapSpec& m) { m.Zones = {Rect(Repeat("机", 21), "wall", 0, 0, 10, 10)}; }, ""},
      {"22 Japanese characters (66 bytes) fail",
       [](MapSpec& m) { m.Zones = {Rect(Repeat("机", 22), "wall", 0, 0, 10, 10)}; }, IDMessage(1)},
      {"blank ID fail with its position",
       [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 0, 10, 10), Rect(" \t ", "wall", 20, 0, 10, 10)}; },
       IDMessage(2)},
      {"64 letters with surrounding blanks pass",
       [](MapSpec& m) { m.Zones = {Rect("  " + std::string(64, 'a') + "\n", "wall", 0, 0, 10, 10)}; }, ""},
      {"IDs differing by blanks are duplicates",
       [](MapSpec& m) { m.Zones = {Rect("desk", "wall", 0, 0, 10, 10), Rect(" desk\t", "wall", 20, 0, 10, 10)}; },
       "ゾーン ID \"desk\" が重複しています"},
      {"duplicate reported before the second zone's type",
       [](MapSpec& m) { m.Zones = {Rect("机", "wall", 0, 0, 10, 10), Rect("机", "bogus", -1, 0, 0, 10)}; },
       "ゾーン ID \"机\" が重複しています"},
      // Type.
      {"every type passes",
       [](MapSpec& m) {
         // The wall ends at x = 30 and the spawn zone starts at x = 40. Were they to touch, the
         // geometry rules would refuse the map. The podium passes because it is turned into an
         // announcement before its type is checked.
         m.Zones = {Rect("a", "iframe", 0, 0, 10, 10), Rect("b", "wall", 20, 0, 10, 10),
                    Rect("c", "spawn", 40, 0, 10, 10), Rect("d", "announcement", 60, 0, 10, 10),
                    Rect("e", "discussion", 80, 0, 10, 10), Rect("f", "podium", 100, 0, 10, 10)};
       },
       ""},
      {"unknown type", [](MapSpec& m) { m.Zones = {Rect("a", "door", 0, 0, 10, 10)}; }, TypeMessage("\"a\"")},
      {"type with capital", [](MapSpec& m) { m.Zones = {Rect("a", "Wall", 0, 0, 10, 10)}; }, TypeMessage("\"a\"")},
      {"type with blank is not trimmed", [](MapSpec& m) { m.Zones = {Rect("a", "wall ", 0, 0, 10, 10)}; },
       TypeMessage("\"a\"")},
      {"empty type", [](MapSpec& m) { m.Zones = {Rect("a", "", 0, 0, 10, 10)}; }, TypeMessage("\"a\"")},
      {"ID quoted with escapes", [](MapSpec& m) { m.Zones = {Rect("a\tb\"c", "door", 0, 0, 10, 10)}; },
       TypeMessage("\"a\\tb\\\"c\"")},
      // Label.
      {"60-character label passes", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 0, 10, 10, Repeat("壁", 60))}; },
       ""},
      {"61-character label fails", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 0, 10, 10, Repeat("壁", 61))}; },
       LabelMessage("\"a\"")},
      {"label counted after trimming",
       [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 0, 10, 10, "  " + Repeat("壁", 60) + "  ")}; }, ""},
      // Position.
      {"x 0 with the full width passes", [](MapSpec& m) { m.Zones = {Rect("a", "discussion", 0, 0, 1000, 800)}; },
       ""},
      {"width 0", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 0, 0, 10)}; }, PositionMessage("\"a\"")},
      {"height 0", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 0, 10, 0)}; }, PositionMessage("\"a\"")},
      {"negative x", [](MapSpec& m) { m.Zones = {Rect("a", "wall", -1, 0, 10, 10)}; }, PositionMessage("\"a\"")},
      {"negative y", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, -1, 10, 10)}; }, PositionMessage("\"a\"")},
      {"right edge beyond the map", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 991, 0, 10, 10)}; },
       PositionMessage("\"a\"")},
      {"bottom edge beyond the map", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 791, 10, 10)}; },
       PositionMessage("\"a\"")},
      {"NaN width", [nan](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 0, nan, 10)}; }, PositionMessage("\"a\"")},
      {"huge x overflows", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 1e308, 0, 1e308, 10)}; },
       PositionMessage("\"a\"")},
      {"position before exhibit",
       [](MapSpec& m) {
         // Zero width and a forbidden file type together; the position message must win.
         ZoneSpec z = Rect("a", "iframe", 0, 0, 0, 10);
         z.Material = "exhibit-1.exe";
         m.Zones = {z};
       },
       PositionMessage("\"a\"")},
      // Exhibit settings.
      {"exhibit pdf passes",
       [](MapSpec& m) {
         // Both texts are at their exact limits, 512 bytes for the name and 32000 for the guide.
         // The URL is empty, so an exhibit does not need one.
         ZoneSpec z = Iframe("a", "");
         z.Material = "exhibit-3.pdf";
         z.MaterialName = std::string(512, 'n');
         z.Guide = std::string(32000, 'g');
         m.Zones = {z};
       },
       ""},
      {"exhibit exe fails",
       [](MapSpec& m) {
         ZoneSpec z = Iframe("a", "");
         z.Material = "exhibit-3.exe";
         m.Zones = {z};
       },
       kExhibit},
      {"guide of 32001 bytes fails",
       [](MapSpec& m) {
         // One byte over the limit, with no material set: the guide is checked even when the zone
         // has no file.
         ZoneSpec z = Iframe("a", "");
         z.Guide = std::string(32001, 'g');
         m.Zones = {z};
       },
       kExhibit},
      {"guide counted in bytes",
       [](MapSpec& m) {
         // Since 案 takes three bytes, 10666 of them (31998 bytes) would still fit. A limit counted
         // in characters would wrongly accept this guide, unlike the label, where characters are
         // what counts.
         ZoneSpec z = Iframe("a", "");
         z.Guide = Repeat("案", 10667);  // 32001 bytes, 10667 characters
         m.Zones = {z};
       },
       kExhibit},
      {"material name of 513 bytes fails",
       [](MapSpec& m) {
         ZoneSpec z = Iframe("a", "");
         z.MaterialName = std::string(513, 'n');
         m.Zones = {z};
       },
       kExhibit},
      {"exhibit fields on a wall are ignored",
       [](MapSpec& m) {
         // Both values would be refused on an iframe. On other zone types they are cleared instead
         // of checked, so leftovers from a zone whose type was changed do not block a save.
         ZoneSpec z = Rect("a", "wall", 0, 0, 10, 10);
         z.Material = "exhibit-3.exe";
         z.Guide = std::string(40000, 'g');
         m.Zones = {z};
       },
       ""},
      // Zone URL.
      {"guide page with fragment", [](MapSpec& m) { m.Zones = {Iframe("a", "/map-guides/fieldbook.html#port")}; }, ""},
      {"guide page with empty fragment", [](MapSpec& m) { m.Zones = {Iframe("a", "/map-guides/fieldbook.html#")}; },
       ""},
      {"guide page with Japanese fragment", [](MapSpec& m) { m.Zones = {Iframe("a", "/map-guides/fieldbook.html#港")}; },
       ""},
      {"https URL", [](MapSpec& m) { m.Zones = {Iframe("a", "https://example.com/docs?a=1&b=2#x")}; }, ""},
      {"http URL with port", [](MapSpec& m) { m.Zones = {Iframe("a", "http://example.com:8080/")}; }, ""},
      {"upper-case scheme", [](MapSpec& m) { m.Zones = {Iframe("a", "HTTPS://Example.com/")}; }, ""},
      {"Japanese path", [](MapSpec& m) { m.Zones = {Iframe("a", "https://ja.example.org/wiki/資料")}; }, ""},
      {"URL with surrounding blanks", [](MapSpec& m) { m.Zones = {Iframe("a", "  https://example.com/ ")}; }, ""},
      {"blank URL", [](MapSpec& m) { m.Zones = {Iframe("a", "   ")}; }, ""},
      {"other guide page", [](MapSpec& m) { m.Zones = {Iframe("a", "/map-guides/other.html#port")}; },
       URLMessage("\"a\"")},
      {"guide page without fragment", [](MapSpec& m) { m.Zones = {Iframe("a", "/map-guides/fieldbook.html")}; },
       URLMessage("\"a\"")},
      {"guide page with broken escape", [](MapSpec& m) { m.Zones = {Iframe("a", "/map-guides/fieldbook.html#%zz")}; },
       URLMessage("\"a\"")},
      {"relative path", [](MapSpec& m) { m.Zones = {Iframe("a", "../secret.html")}; }, URLMessage("\"a\"")},
      {"ftp scheme", [](MapSpec& m) { m.Zones = {Iframe("a", "ftp://example.com/file")}; }, URLMessage("\"a\"")},
      {"javascript scheme", [](MapSpec& m) { m.Zones = {Iframe("a", "javascript:alert(1)")}; }, URLMessage("\"a\"")},
      {"http without host", [](MapSpec& m) { m.Zones = {Iframe("a", "http:///path")}; }, URLMessage("\"a\"")},
      {"http without slashes", [](MapSpec& m) { m.Zones = {Iframe("a", "http:example.com")}; }, URLMessage("\"a\"")},
      {"scheme-relative", [](MapSpec& m) { m.Zones = {Iframe("a", "//example.com/")}; }, URLMessage("\"a\"")},
      {"control character", [](MapSpec& m) { m.Zones = {Iframe("a", "https://exa\x01mple.com/")}; },
       URLMessage("\"a\"")},
      {"URL on a wall is ignored", [](MapSpec& m) { m.Zones = {Rect("a", "wall", 0, 0, 10, 10)}; m.Zones[0].URL = "ftp://x"; },
       ""},
      // Geometry comes last and its message passes through.
      {"geometry message passes through",
       [](MapSpec& m) { m.Zones = {Rect("w", "wall", 0, 0, 100, 100), Rect("s", "spawn", 100, 0, 50, 50)}; },
       "入室領域と壁が重なっています"},
      {"zone rules before geometry",
       [](MapSpec& m) {
         // The spawn zone shares the edge x = 100 with the wall, which geometry would refuse. The
         // bad type of the third zone is reported instead, so all zones pass their own rules
         // before any are compared with each other.
         m.Zones = {Rect("w", "wall", 0, 0, 100, 100), Rect("s", "spawn", 100, 0, 50, 50), Rect("x", "door", 0, 0, 1, 1)};
       },
       TypeMessage("\"x\"")},
  };
  for (const ValidateCase& c : cases) {
    // Built anew for each row, because both the edit and the validator change the record.
    MapSpec m = BaseMap();
    c.edit(m);
    EXPECT_EQ(ErrorOf(ValidateMapSpec(&m)), c.want) << c.name;
  }
  // A null map is an ordinary failure with a message, not a crash. SaveMapSpec passes the same
  // message on.
  EXPECT_EQ(ErrorOf(ValidateMapSpec(nullptr)), "map spec is nil");
}

// Shows what a successful validation rewrites. IDs, labels and iframe URLs are trimmed, and the
// exhibit fields and the URL are emptied on a zone that is not an iframe. Callers that keep the
// record afterwards hold the cleaned version.
TEST(ValidateMapSpec, NormalisesZonesInPlace) {
  MapSpec m = BaseMap();
  ZoneSpec wall = Rect("  desk ", "wall", 0, 0, 10, 10, "\t机 ");
  wall.Material = "exhibit-1.pdf";
  wall.MaterialName = "a.pdf";
  wall.Guide = "guide";
  wall.URL = "https://example.com/";
  // Shape and the overlay flag belong to zones of any type, so they must survive on the wall while
  // the four fields set above them are cleared.
  wall.Shape = "ellipse";
  wall.HideOverlay = true;
  // The same fields on an iframe, where they have to be kept; just the blanks round the ID and the
  // URL go.
  ZoneSpec frame = Iframe(" info", " https://example.com/a ");
  frame.Material = "exhibit-3.pdf";
  frame.MaterialName = "資料.pdf";
  frame.Guide = "案内";
  ZoneSpec empty = Iframe("blank", "  ");
  m.Zones = {wall, frame, empty};
  // Must be an ASSERT: after a failure some zones might not have been processed, and the checks
  // below would report confusing differences.
  ASSERT_EQ(ErrorOf(ValidateMapSpec(&m)), "");

  const ZoneSpec& w = m.Zones[0];
  EXPECT_EQ(w.ID, "desk");
  EXPECT_EQ(w.Label, "机");
  EXPECT_EQ(w.Material, "");
  EXPECT_EQ(w.MaterialName, "");
  EXPECT_EQ(w.Guide, "");
  EXPECT_EQ(w.URL, "");
  EXPECT_EQ(w.Shape, "ellipse");  // stored as is
  EXPECT_TRUE(w.HideOverlay);

  const ZoneSpec& f = m.Zones[1];
  EXPECT_EQ(f.ID, "info");
  EXPECT_EQ(f.URL, "https://example.com/a");
  EXPECT_EQ(f.Material, "exhibit-3.pdf");
  EXPECT_EQ(f.MaterialName, "資料.pdf");
  EXPECT_EQ(f.Guide, "案内");
  EXPECT_EQ(m.Zones[2].URL, "");
}

// Validation works zone by zone and does not undo its changes. When the second zone is refused,
// the first has already been trimmed, upgraded and cleared, so a caller that needs the original
// after a failure has to keep a copy.
TEST(ValidateMapSpec, FailureLeavesEarlierZonesNormalised) {
  MapSpec m = BaseMap();
  ZoneSpec podium = Rect(" stage ", "podium", 0, 0, 10, 10, "講義の演台");
  podium.Guide = "old";
  m.Zones = {podium, Rect("bad", "door", 0, 0, 10, 10)};
  EXPECT_EQ(ErrorOf(ValidateMapSpec(&m)), TypeMessage("\"bad\""));
  EXPECT_EQ(m.Zones[0].ID, "stage");
  EXPECT_EQ(m.Zones[0].Type, "announcement");
  EXPECT_EQ(m.Zones[0].Label, "講義の全体放送");
  EXPECT_EQ(m.Zones[0].Guide, "");
}

// An old podium becomes an announcement whatever its label is, but the label changes only if it is
// one of the listed texts. Matching is exact, including letter case, so "Podium" is left alone.
TEST(ZoneSpec, UpgradeLegacyType) {
  struct Case {
    std::string type, label, wantType, wantLabel;
  };
  // Which labels are renamed depends on the type before the upgrade. The label 演台 changes on a
  // podium but stays on a zone that already is an announcement, where 全体アナウンス is still replaced.
  // Testing the label after overwriting the type would lose that distinction.
  const std::vector<Case> cases = {
      {"podium", "演台", "announcement", "全体放送"},
      {"podium", "講義の演台", "announcement", "講義の全体放送"},
      {"podium", "黒板前の演台", "announcement", "黒板前の全体放送"},
      {"podium", "ギルド正面の演台", "announcement", "ギルド正面の全体放送"},
      {"podium", "正門広場の屋外演台", "announcement", "正門広場の全体放送"},
      {"podium", "時計台・開会ステージ", "announcement", "時計台の全体放送"},
      {"podium", "全体アナウンス", "announcement", "全体放送"},
      {"podium", "中庭の演台", "announcement", "中庭の演台"},  // only the listed labels change
      {"podium", "", "announcement", ""},
      {"announcement", "全体アナウンス", "announcement", "全体放送"},
      {"announcement", "演台", "announcement", "演台"},
      {"discussion", "全体アナウンス", "discussion", "全体アナウンス"},
      {"wall", "演台", "wall", "演台"},
      {"Podium", "演台", "Podium", "演台"},
  };
  for (const Case& c : cases) {
    ZoneSpec z = Rect("a", c.type, 0, 0, 1, 1, c.label);
    // Called directly on the zone, without validation, so the outcome is due to the upgrade alone.
    z.upgradeLegacyType();
    EXPECT_EQ(z.Type, c.wantType) << c.type << " " << c.label;
    EXPECT_EQ(z.Label, c.wantLabel) << c.type << " " << c.label;
  }
}

// ---------------------------------------------------------------------------------------
// JSON form

MapSpec SampleMap() {
  // Feeds the save, round-trip and copy tests, so its values are chosen to reach the awkward parts
  // of the format: fractions, nested points, Japanese text, and characters that are escaped on
  // output. Changing it means changing kSampleSaved as well.
  MapSpec m = BaseMap();
  m.Spawn = {500, 400.5};
  ZoneSpec wall = Rect("desk", "wall", 10, 20, 100, 50, "机");
  wall.HideOverlay = true;
  // The guide and the URL do not belong on a wall. SaveMapSpec drops them, but MapSpecJSON on its
  // own writes them, which is why the round trip without a save still gets an equal record.
  wall.Guide = "dropped on save";
  wall.URL = "https://example.com/";
  ZoneSpec frame = Rect("guide", "iframe", 600, 100, 100, 80, "案内");
  // The points do not have to agree with the rectangle for geometry, but both are stored, so both
  // must come back from the file.
  frame.Points = {{600, 100}, {700, 100}, {650, 180.25}};
  frame.Material = "exhibit-3.pdf";
  frame.MaterialName = "a<b>.pdf";
  frame.Guide = "text";
  frame.Shape = "ellipse";
  frame.URL = "https://example.com/?a=1&b=2";
  m.Zones = {wall, frame};
  return m;
}

// The file is compared byte for byte, so key order, the two-space indent and the final line feed
// are all fixed. Whole numbers carry no decimal point, and Japanese text is written as is.
// Optional zone keys come before the ID and are left out when empty: the wall has no guide or URL,
// and the iframe has no hide_overlay.
const char* kSampleSaved = R"({
  "background": "bg.png",
  "width": 1000,
  "height": 800,
  "spawn": {
    "x": 500,
    "y": 400.5
  },
  "voice_radius": 190,
  "zones": [
    {
      "hide_overlay": true,
      "id": "desk",
      "type": "wall",
      "x": 10,
      "y": 20,
      "w": 100,
      "h": 50,
      "label": "机"
    },
    {
      "material": "exhibit-3.pdf",
      "material_name": "a\u003cb\u003e.pdf",
      "guide": "text",
      "shape": "ellipse",
      "points": [
        {
          "x": 600,
          "y": 100
        },
        {
          "x": 700,
          "y": 100
        },
        {
          "x": 650,
          "y": 180.25
        }
      ],
      "id": "guide",
      "type": "iframe",
      "x": 600,
      "y": 100,
      "w": 100,
      "h": 80,
      "label": "案内",
      "url": "https://example.com/?a=1\u0026b=2"
    }
  ]
}
)";

TEST(SaveMapSpec, WritesFieldOrderIndentAndTrailingLineFeed) {
  TempDir tmp;
  MapSpec m = SampleMap();
  // Validation takes the map by pointer and cleans it before it is written, so the text on disk
  // matches the cleaned record and not the one SampleMap returned.
  ASSERT_EQ(ErrorOf(SaveMapSpec(tmp.str(), &m)), "");
  EXPECT_EQ(ReadAll(tmp / "map.json"), kSampleSaved);
  // The caller's record was normalised too.
  EXPECT_EQ(m.Zones[0].Guide, "");
  EXPECT_EQ(m.Zones[0].URL, "");
}

// Compares the same map with the optional keys set and unset. The five keys at the front disappear
// when empty or zero, while the voice radius and an empty list of zones are still written.
TEST(SaveMapSpec, OptionalMapKeysWrittenWhenSet) {
  MapSpec m = BaseMap();
  m.Revision = "r1";
  m.Name = "セミナー室";
  m.Page = 2;
  m.TileWidth = 4096;
  m.TileHeight = 3072;
  // An indent of 0 gives a single line with no spaces and no line feed at the end.
  EXPECT_EQ(MapSpecJSON(m, 0),
            R"({"revision":"r1","name":"セミナー室","page":2,"tile_width":4096,"tile_height":3072,)"
            R"("background":"bg.png","width":1000,"height":800,"spawn":{"x":500,"y":400},"voice_radius":190,)"
            R"("zones":[]})");
  // Resetting the fields by hand shows that the value decides whether a key is written, not
  // whether the field was ever assigned.
  m.Revision.clear();
  m.Name.clear();
  m.Page = m.TileWidth = m.TileHeight = 0;
  EXPECT_EQ(MapSpecJSON(m, 0),
            R"({"background":"bg.png","width":1000,"height":800,"spawn":{"x":500,"y":400},"voice_radius":190,)"
            R"("zones":[]})");
}

TEST(SaveMapSpec, CreatesDirectoriesWithModes) {
  TempDir tmp;
  // Neither rooms nor abc exists yet, so the save has to create more than one level.
  std::string dir = tmp / "rooms/abc";
  MapSpec m = BaseMap();
  // The umask belongs to the whole process and decides the final modes, so it is set to a known
  // value. It is put back before the first ASSERT, which could otherwise leave the test early and
  // hand the changed mask to later tests.
  mode_t old = ::umask(022);
  Status st = SaveMapSpec(dir, &m);
  ::umask(old);
  ASSERT_EQ(ErrorOf(st), "");
  struct stat sd{}, sf{};
  ASSERT_EQ(::stat(dir.c_str(), &sd), 0);
  ASSERT_EQ(::stat((dir + "/map.json").c_str(), &sf), 0);
  // The mask 0777 cuts off the file type bits that st_mode also holds. The directory must be open
  // to others for reading and entering, and the file for reading, with writing left to the owner.
  EXPECT_EQ(sd.st_mode & 0777, 0755u);
  EXPECT_EQ(sf.st_mode & 0777, 0644u);
  std::string saved = ReadAll(dir + "/map.json");
  EXPECT_EQ(saved.back(), '\n');
  for (const char* key : {"\"revision\"", "\"name\"", "\"page\"", "\"tile_width\"", "\"tile_height\""}) {
    EXPECT_EQ(saved.find(key), std::string::npos) << key;
  }
  // Even in indented output an empty list stays on one line, as [].
  EXPECT_NE(saved.find("\n  \"zones\": []\n"), std::string::npos) << saved;
}

// The directory iterator gives no fixed order, hence the sort. Subdirectories are listed by name
// but not entered, so a leftover temporary file next to map.json would show up.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A map that fails validation must not reach the disk: the old file keeps its bytes and nothing
// new appears beside it.
TEST(SaveMapSpec, FailedSaveLeavesOldFile) {
  TempDir tmp;
  MapSpec m = SampleMap();
  ASSERT_EQ(ErrorOf(SaveMapSpec(tmp.str(), &m)), "");
  const std::string before = ReadAll(tmp / "map.json");

  // Starts from a fresh sample, so the width of 199 is its one fault.
  MapSpec bad = SampleMap();
  bad.Width = 199;
  EXPECT_EQ(ErrorOf(SaveMapSpec(tmp.str(), &bad)), kSize);
  EXPECT_EQ(ReadAll(tmp / "map.json"), before);
  // A single entry proves that no temporary file was left behind.
  EXPECT_EQ(Listing(tmp.str()), std::vector<std::string>{"map.json"});
  EXPECT_EQ(ErrorOf(SaveMapSpec(tmp.str(), nullptr)), "map spec is nil");
}

TEST(SaveMapSpec, WriteFailureLeavesNoTemporaryFile) {
  TempDir tmp;
  // map.json is a non-empty directory: the final rename must fail.
  tmp.Write("map.json/keep", "x");
  // The map itself is valid, so the failure can only come from writing the file, after the
  // validation has passed.
  MapSpec m = BaseMap();
  Status st = SaveMapSpec(tmp.str(), &m);
  ASSERT_FALSE(st);
  // The temporary file must be removed when it cannot take its final name, and what already sits
  // there must stay as it was.
  EXPECT_EQ(Listing(tmp.str()), std::vector<std::string>{"map.json"});
  EXPECT_EQ(ReadAll(tmp / "map.json/keep"), "x");
}

// A regular file stands where a parent directory is needed, so creating the directory fails. The
// message must name that path, or the user could not tell what is in the way.
TEST(SaveMapSpec, DirectoryCreationErrorReturned) {
  TempDir tmp;
  tmp.Write("file", "x");
  MapSpec m = BaseMap();
  Status st = SaveMapSpec(tmp / "file/sub", &m);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find(tmp / "file"), std::string::npos) << st.error().message;
}

// ---------------------------------------------------------------------------------------
// Loading

TEST(LoadMapSpec, RoundTripsASavedMap) {
  TempDir tmp;
  // The save below also cleans m, dropping the wall's guide and URL. That is why the loaded record
  // can be compared with m directly; a second SampleMap() would differ from it.
  MapSpec m = SampleMap();
  m.Revision = "abc";
  m.Page = 3;
  ASSERT_EQ(ErrorOf(SaveMapSpec(tmp.str(), &m)), "");
  Result<MapSpec> back = LoadMapSpec(tmp.str());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(LoadMapSpec, OnlyPositivityIsChecked) {
  TempDir tmp;
  // This record would be refused on saving: both sides are under 200, the radius is under 20, and
  // the ID has blanks round it. Loading still accepts it, because the size just has to be above
  // zero.
  tmp.Write("map.json",
            R"({"background":"bg.png","width":50,"height":60,"spawn":{"x":1,"y":2},"voice_radius":5,)"
            R"("zones":[{"id":" padded ","type":"podium","x":0,"y":0,"w":10,"h":10,"label":"演台"}]})");
  Result<MapSpec> m = LoadMapSpec(tmp.str());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Width, 50);
  EXPECT_EQ(m->Height, 60);
  ASSERT_EQ(m->Zones.size(), 1u);
  EXPECT_EQ(m->Zones[0].ID, " padded ");  // not trimmed: no validation on load
  // The old type and label are upgraded on load even though nothing is validated, so later code
  // need not know about podium.
  EXPECT_EQ(m->Zones[0].Type, "announcement");
  EXPECT_EQ(m->Zones[0].Label, "全体放送");
  // The limits take effect at the next save. A map loaded from an old file can thus be read but
  // not written back until its size is put right.
  EXPECT_EQ(ErrorOf(SaveMapSpec(tmp.str(), &*m)), kSize);
}

// All failures name the path in quotes, and the opening words tell whether reading, parsing or the
// size check went wrong.
TEST(LoadMapSpec, Errors) {
  TempDir tmp;
  struct Case {
    std::string name;
    std::string content;  // empty: no file
    std::string wantPrefix;
  };
  const std::string path = tmp / "map.json";
  const std::string q = "\"" + path + "\"";
  // A missing width counts as 0, so a file without a size and the document null end in the same
  // message as an explicit zero.
  const std::vector<Case> cases = {
      {"missing file", "", "read map spec " + q + ": open " + path + ": no such file or directory"},
      {"bad JSON", "{\"width\":", "parse map spec " + q + ": invalid JSON"},
      {"wrong type", R"({"width":"1000"})", "parse map spec " + q + ": width: expected a number, found a string"},
      {"zero width", R"({"width":0,"height":100})", "map width and height must be positive in " + q},
      {"negative height", R"({"width":100,"height":-1})", "map width and height must be positive in " + q},
      {"no size at all", R"({"background":"bg.png"})", "map width and height must be positive in " + q},
      {"null document", "null", "map width and height must be positive in " + q},
  };
  for (const Case& c : cases) {
    // Clears what the previous row wrote. Without it, a row meant to run without a file would read
    // stale content.
    std::filesystem::remove(path);
    if (!c.content.empty()) tmp.Write("map.json", c.content);
    Result<MapSpec> m = LoadMapSpec(tmp.str());
    // Stops at the first row that loads by mistake, since asking for the error of a successful
    // result makes no sense.
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().message.starts_with(c.wantPrefix)) << c.name << ": " << m.error().message;
    // For the two parsing rows just the beginning is compared, as more detail may follow it. The
    // others must match to the last character.
    if (c.name != "bad JSON" && c.name != "wrong type") {
      EXPECT_EQ(m.error().message, c.wantPrefix) << c.name;
    }
  }
}

// The directory does not exist, which is enough: the read fails and the message has to show the
// quote in its name as \", so the end of the quoted path stays clear.
TEST(LoadMapSpec, QuotesPathWithEscapes) {
  TempDir tmp;
  std::string dir = tmp / "a\"b";
  Result<MapSpec> m = LoadMapSpec(dir);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message.starts_with("read map spec \"" + tmp.str() + "/a\\\"b/map.json\": "))
      << m.error().message;
}

// ---------------------------------------------------------------------------------------
// Parsing

TEST(ParseMapSpec, AcceptsIntegersDoublesNullsAndUnknownKeys) {
  // One text that gathers the leniencies of the parser. Unknown keys are skipped, "Width" is taken
  // for width despite the capital, a null leaves the field at its default, and 1.9e2 is read as
  // 190.
  Result<MapSpec> m = ParseMapSpec(R"({
    "extra": {"nested": [1, {"deep": true}]},
    "Width": 1000.5, "height": 800, "voice_radius": 1.9e2, "page": 2, "tile_width": null,
    "name": null, "background": "bg.png", "background": "bg2.png",
    "spawn": {"x": 10, "y": 20.25, "z": 3},
    "zones": [null, {"id": "a", "type": "wall", "x": -0.5, "w": 18446744073709551615,
                     "points": [{"x": 1, "y": 2}, null], "hide_overlay": true, "unknown": "x"}]
  })");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Width, 1000.5);
  EXPECT_EQ(m->Height, 800);
  EXPECT_EQ(m->VoiceRadius, 190);
  EXPECT_EQ(m->Page, 2);
  EXPECT_EQ(m->TileWidth, 0);
  EXPECT_EQ(m->Name, "");
  EXPECT_EQ(m->Background, "bg2.png");  // the last of repeated keys
  EXPECT_EQ(m->Spawn, (Point{10, 20.25}));
  ASSERT_EQ(m->Zones.size(), 2u);
  // A null in the list still takes up a place, as a default zone, so the zones after it keep their
  // index. The null point below becomes (0, 0) in the same way.
  EXPECT_EQ(m->Zones[0], ZoneSpec{});
  EXPECT_EQ(m->Zones[1].ID, "a");
  EXPECT_EQ(m->Zones[1].X, -0.5);
  // The integer is 2^64 - 1, too big for a signed 64-bit value. Coordinates are doubles, so it is
  // accepted and rounded to the nearest one, 2^64.
  EXPECT_EQ(m->Zones[1].W, 18446744073709551615.0);
  EXPECT_TRUE(m->Zones[1].HideOverlay);
  EXPECT_EQ(m->Zones[1].Points, (std::vector<Point>{{1, 2}, {0, 0}}));
}

// Each row must come back as an error that names the place. Syntax errors give a byte offset
// counted from 0: in {"width": NaN} the N is at byte 10. Type errors give the path to the value,
// with list indexes also counted from 0, so zones[1].id is the second zone.
TEST(ParseMapSpec, RefusesBadInput) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;  // prefix of the message
  };
  // Balanced brackets, so the text is well formed and is refused for its depth alone. The second
  // row using it hides the nesting under an unknown key, which shows that the limit also holds for
  // values the map ignores.
  std::string deep = Repeat("[", 100000) + Repeat("]", 100000);
  // The limits are those of the target types. 1e999 is beyond the largest double, and
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. An integer field
  // also refuses 1e2: the way the number is written counts, not its value.
  const std::vector<Case> cases = {
      {"invalid UTF-8", "{\"name\":\"\xff\xfe\"}", "invalid UTF-8 in JSON text"},
      {"overlong UTF-8", "{\"name\":\"\xc0\xaf\"}", "invalid UTF-8 in JSON text"},
      {"empty text", "", "invalid JSON at byte 0"},
      {"truncated", "{\"width\": 10", "invalid JSON at byte"},
      {"NaN literal", "{\"width\": NaN}", "invalid JSON at byte 10"},
      {"Infinity literal", "{\"width\": Infinity}", "invalid JSON at byte"},
      {"trailing garbage", "{} x", "invalid JSON at byte"},
      {"comment", "{/* c */}", "invalid JSON at byte"},
      {"deep nesting", deep, "invalid JSON at byte"},
      {"deep nesting under an ignored key", "{\"x\":" + deep + "}", "invalid JSON at byte"},
      {"huge number", R"({"width": 1e999})", "width: number out of range"},
      {"huge negative number", R"({"spawn": {"x": -1e400}})", "spawn.x: number out of range"},
      {"array document", "[]", "expected a JSON object, found an array"},
      {"string document", "\"map\"", "expected a JSON object, found a string"},
      {"width as string", R"({"width": "1000"})", "width: expected a number, found a string"},
      {"height as bool", R"({"height": true})", "height: expected a number, found a boolean"},
      {"background as number", R"({"background": 1})", "background: expected a string, found a number"},
      {"page fractional", R"({"page": 1.5})", "page: expected an integer, found a fractional number"},
      {"page with exponent", R"({"page": 1e2})", "page: expected an integer, found a fractional number"},
      {"page too big", R"({"page": 9223372036854775808})", "page: integer out of range"},
      {"tile_width as string", R"({"tile_width": "4096"})", "tile_width: expected an integer, found a string"},
      {"tile_height as array", R"({"tile_height": []})", "tile_height: expected an integer, found an array"},
      {"spawn as array", R"({"spawn": [1, 2]})", "spawn: expected an object, found an array"},
      {"zones as object", R"({"zones": {}})", "zones: expected an array, found an object"},
      {"zone as string", R"({"zones": ["wall"]})", "zones[0]: expected an object, found a string"},
      {"zone id as number", R"({"zones": [{}, {"id": 5}]})", "zones[1].id: expected a string, found a number"},
      {"hide_overlay as string", R"({"zones": [{"hide_overlay": "yes"}]})",
       "zones[0].hide_overlay: expected a boolean, found a string"},
      {"points as object", R"({"zones": [{"points": {}}]})", "zones[0].points: expected an array, found an object"},
      {"point coordinate as bool", R"({"zones": [{"points": [{"x": 1, "y": 1}, {"x": true}]}]})",
       "zones[0].points[1].x: expected a number, found a boolean"},
      {"point as number", R"({"zones": [{"points": [3]}]})", "zones[0].points[0]: expected an object, found a number"},
  };
  for (const Case& c : cases) {
    Result<MapSpec> m = ParseMapSpec(c.json);
    ASSERT_FALSE(m) << c.name;
    // Compares the beginning, because some rows leave the offset open; the full message is printed
    // on a mismatch.
    EXPECT_TRUE(m.error().message.starts_with(c.want)) << c.name << ": " << m.error().message;
  }
}

// Divides the work between the two stages: 1e300 fits in a double, so the parser lets it through,
// and the size rule is what refuses it.
TEST(ParseMapSpec, HugeFiniteNumbersReachValidation) {
  Result<MapSpec> m = ParseMapSpec(R"({"width": 1e300, "height": 800, "background": "bg.png",
                                       "spawn": {"x": 1, "y": 1}, "voice_radius": 100, "zones": []})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(ErrorOf(ValidateMapSpec(&*m)), kSize);
}

TEST(MapSpecJSON, ParsesBackToTheSameRecord) {
  MapSpec m = SampleMap();
  m.Name = "名前 <&>";
  m.TileHeight = 77;
  // The indent changes just the white space, so both the compact and the indented form must give
  // back an equal record, including the wall's guide and URL that a save would have dropped.
  for (int indent : {0, 2}) {
    Result<MapSpec> back = ParseMapSpec(MapSpecJSON(m, indent));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m) << indent;
  }
}

TEST(MapSpecJSON, NumbersReadBackExactly) {
  // Shortest texts that the JSON library's own conversion reads one unit in the last place
  // off; coordinates like these come from spawn placement and from the map editor.
  MapSpec m = SampleMap();
  m.Spawn = {433.40729573451239, 118.05188322986675};
  // Far beyond the size limit, which does no harm here: neither MapSpecJSON nor ParseMapSpec
  // validates.
  m.Width = 1.2333333333333333e+101;
  m.Zones[1].Points[0] = {118.05188322986675, 0.1};
  Result<MapSpec> back = ParseMapSpec(MapSpecJSON(m));
  ASSERT_TRUE(back) << back.error().message;
  // Compared exactly, not within a tolerance, since an error in the last place is what this test
  // looks for. The two single checks come before the whole record so that a failure shows which
  // field is off.
  EXPECT_EQ(back->Spawn, m.Spawn);
  EXPECT_EQ(back->Width, m.Width);
  EXPECT_EQ(*back, m);
}

// ---------------------------------------------------------------------------------------
// Copies and exhibits

TEST(MapSpec, CloneIsIndependent) {
  MapSpec original = SampleMap();
  // An ordinary copy taken before Clone, to prove later that changes to the clone did not reach
  // the original.
  const MapSpec snapshot = original;
  MapSpec copy = original.Clone();
  EXPECT_EQ(copy, original);
  // The points are nested two lists deep, where a copy that shared storage would give itself away.
  // The edits change values and lengths at both levels.
  copy.Zones[1].Points[0].X = 1;
  copy.Zones[1].Points.push_back({2, 2});
  copy.Zones[0].Label = "changed";
  copy.Zones.push_back(Rect("new", "wall", 0, 0, 1, 1));
  copy.Spawn.X = 3;
  EXPECT_EQ(original, snapshot);
  // Checks the other direction: a change to the original must not show in the clone either.
  original.Zones[0].ID = "other";
  EXPECT_EQ(copy.Zones[0].ID, "desk");
}

// Tells whether some iframe zone shows the given file. The name has to match exactly, letter case
// included, and an empty name matches nothing here. The wall carries a material on purpose: since
// validation would clear it, it must not make the file count as used.
TEST(MapSpec, UsesExhibit) {
  MapSpec m = BaseMap();
  ZoneSpec frame = Iframe("a", "");
  frame.Material = "exhibit-3.pdf";
  ZoneSpec wall = Rect("b", "wall", 0, 0, 10, 10);
  wall.Material = "exhibit-4.pdf";  // not an iframe: does not count
  m.Zones = {wall, frame};
  EXPECT_TRUE(m.UsesExhibit("exhibit-3.pdf"));
  EXPECT_FALSE(m.UsesExhibit("exhibit-4.pdf"));
  EXPECT_FALSE(m.UsesExhibit("exhibit-3.PDF"));
  EXPECT_FALSE(m.UsesExhibit(""));
  EXPECT_FALSE(BaseMap().UsesExhibit("exhibit-3.pdf"));
}

}  // namespace
}  // namespace velmora::config
