/*
 * Converts MapSpec records to and from JSON, stores them as map.json and checks them against the
 * limits of a map. Loading runs from file text through ParseMapSpec and its Decoder into a fresh
 * record, then renames legacy zones; it does not apply the full rules. Saving goes the other way
 * and starts with ValidateMapSpec, which also rewrites the caller's record into normal form, so
 * the text on disk matches what stays in memory. Errors come back as Status or Result values, with
 * the JSON path or the file path put in front where one is known.
 */
#include "config/map_spec.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <filesystem>
#include <type_traits>
#include <unordered_set>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "config/geometry.h"
#include "config/patterns.h"

namespace velmora::config {

namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Writing

void Point::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Field("x", X);
  w.Field("y", Y);
  w.EndObject();
}

// Optional members are left out at their zero value, which loses nothing because the Decoder
// leaves a missing key at that same value. Identity, type, position, size and label are written
// even when empty or 0.
void ZoneSpec::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  if (!Material.empty()) w.Field("material", Material);
  if (!MaterialName.empty()) w.Field("material_name", MaterialName);
  if (!Guide.empty()) w.Field("guide", Guide);
  if (!Shape.empty()) w.Field("shape", Shape);
  if (HideOverlay) w.Field("hide_overlay", true);
  // A rectangle has no "points" key at all; a reader tells the two outlines apart by whether the
  // list is empty.
  if (!Points.empty()) {
    w.Key("points").BeginArray();
    for (const Point& p : Points) p.WriteJSON(w);
    w.EndArray();
  }
  w.Field("id", ID);
  w.Field("type", Type);
  w.Field("x", X);
  w.Field("y", Y);
  w.Field("w", W);
  w.Field("h", H);
  w.Field("label", Label);
  if (!URL.empty()) w.Field("url", URL);
  w.EndObject();
}

// Page and the tile sizes are dropped at 0, since a missing key reads back as 0. The other numbers
// have no such shortcut and are written as they stand.
void MapSpec::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  if (!Revision.empty()) w.Field("revision", Revision);
  if (!Name.empty()) w.Field("name", Name);
  if (Page != 0) w.Field("page", Page);
  if (TileWidth != 0) w.Field("tile_width", TileWidth);
  if (TileHeight != 0) w.Field("tile_height", TileHeight);
  w.Field("background", Background);
  w.Field("width", Width);
  w.Field("height", Height);
  w.Key("spawn");
  Spawn.WriteJSON(w);
  w.Field("voice_radius", VoiceRadius);
  // Always a list, also when there are no zones: browsers iterate it.
  w.Key("zones").BeginArray();
  for (const ZoneSpec& z : Zones) z.WriteJSON(w);
  w.EndArray();
  w.EndObject();
}

std::string MapSpecJSON(const MapSpec& spec, int indent) {
  JsonWriter w(indent);
  spec.WriteJSON(w);
  return w.Take();
}

// ---------------------------------------------------------------------------------------
// Small record operations

MapSpec MapSpec::Clone() const {
  // Every member is a value (strings and vectors of values), so a copy shares nothing.
  return *this;
}

// The type test matters on records that were loaded but not yet validated: there a wall, for
// example, can still carry a material, which ValidateMapSpec would clear.
bool MapSpec::UsesExhibit(std::string_view name) const {
  for (const ZoneSpec& z : Zones) {
    if (z.Type == kZoneIframe && z.Material == name) return true;
  }
  return false;
}

// Running this twice gives the same result as running it once: the first pass replaces the type
// "podium", and none of the new labels is itself an old one. LoadMapSpec and ValidateMapSpec can
// therefore both call it on the same record.
void ZoneSpec::upgradeLegacyType() {
  if (Type == "podium") {
    Type = kZoneAnnouncement;
    static constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
        {"演台", "全体放送"},
        {"講義の演台", "講義の全体放送"},
        {"黒板前の演台", "黒板前の全体放送"},
        {"ギルド正面の演台", "ギルド正面の全体放送"},
        {"正門広場の屋外演台", "正門広場の全体放送"},
        {"時計台・開会ステージ", "時計台の全体放送"},
    };
    // Only the exact stock labels are renamed; a label that someone typed in stays as it is.
    for (const auto& [from, to] : kRenamed) {
      if (Label == from) {
        Label = to;
        break;
      }
    }
  }
  // Applies to zones that already had the announcement type as well as to those converted just
  // above.
  if (Type == kZoneAnnouncement && Label == "全体アナウンス") Label = "全体放送";
}

// ---------------------------------------------------------------------------------------
// Parsing

namespace {

bool keyIs(std::string_view key, std::string_view want) { return jsonfield::KeyIs(key, want, jsonfield::Keys::anyCase); }

// Builds texts such as "zones[2].w: expected a number, found ...", where path leads from the root
// of the document to the bad value.
Status typeError(const std::string& path, std::string_view want, const json::value& v) {
  return Fail(fmt::format("{}: expected {}, found {}", path, want, jsonfield::KindName(v.kind())));
}

// Each reader leaves the target unchanged for null, as stored files may carry it.
class Decoder {
 public:
  Status text(const json::value& v, const std::string& path, std::string& out) { return field(v, path, out, "a string"); }
  Status boolean(const json::value& v, const std::string& path, bool& out) { return field(v, path, out, "a boolean"); }
  Status number(const json::value& v, const std::string& path, double& out) { return field(v, path, out, "a number"); }
  Status integer(const json::value& v, const std::string& path, std::int64_t& out) {
    return field(v, path, out, "an integer");
  }

  // Members are written straight into out, so a bad "y" can leave a new X behind. Callers
  // therefore pass a temporary or give up the whole record on an error.
  Status point(const json::value& v, const std::string& path, Point& out) {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return typeError(path, "an object", v);
    for (const auto& kv : v.get_object()) {
      std::string_view k = kv.key();
      Status st;
      if (keyIs(k, "x")) {
        st = number(kv.value(), path + ".x", out.X);
      } else if (keyIs(k, "y")) {
        st = number(kv.value(), path + ".y", out.Y);
      }
      // A key that matches no branch leaves st at its default, which is success, and so is
      // skipped.
      if (!st) return st;
    }
    return Ok();
  }

  // Checks JSON types only. An unknown zone type, an empty ID or a negative size gets through here
  // and is left to ValidateMapSpec.
  Status zone(const json::value& v, const std::string& path, ZoneSpec& z) {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return typeError(path, "an object", v);
    for (const auto& kv : v.get_object()) {
      std::string_view k = kv.key();
      const json::value& val = kv.value();
      Status st;
      if (keyIs(k, "material")) {
        st = text(val, path + ".material", z.Material);
      } else if (keyIs(k, "material_name")) {
        st = text(val, path + ".material_name", z.MaterialName);
      } else if (keyIs(k, "guide")) {
        st = text(val, path + ".guide", z.Guide);
      } else if (keyIs(k, "shape")) {
        st = text(val, path + ".shape", z.Shape);
      } else if (keyIs(k, "hide_overlay")) {
        st = boolean(val, path + ".hide_overlay", z.HideOverlay);
      } else if (keyIs(k, "points")) {
        st = points(val, path + ".points", z.Points);
      } else if (keyIs(k, "id")) {
        st = text(val, path + ".id", z.ID);
      } else if (keyIs(k, "type")) {
        st = text(val, path + ".type", z.Type);
      } else if (keyIs(k, "x")) {
        st = number(val, path + ".x", z.X);
      } else if (keyIs(k, "y")) {
        st = number(val, path + ".y", z.Y);
      } else if (keyIs(k, "w")) {
        st = number(val, path + ".w", z.W);
      } else if (keyIs(k, "h")) {
        st = number(val, path + ".h", z.H);
      } else if (keyIs(k, "label")) {
        st = text(val, path + ".label", z.Label);
      } else if (keyIs(k, "url")) {
        st = text(val, path + ".url", z.URL);
      }
      if (!st) return st;
    }
    return Ok();
  }

  // The list is built aside and moved in once every element has been read, so a failure leaves out
  // untouched and a second spelling of the key replaces the list instead of adding to it. A null
  // element becomes the point (0, 0).
  Status points(const json::value& v, const std::string& path, std::vector<Point>& out) {
    if (v.is_null()) return Ok();
    if (!v.is_array()) return typeError(path, "an array", v);
    const json::array& arr = v.get_array();
    std::vector<Point> pts(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (Status st = point(arr[i], fmt::format("{}[{}]", path, i), pts[i]); !st) return st;
    }
    out = std::move(pts);
    return Ok();
  }

  // Works like points() and supplies the start of nested paths: a bad x in the fourth point of the
  // second zone is reported at "zones[1].points[3].x". A null element gives a default zone, whose
  // empty ID ValidateMapSpec refuses.
  Status zones(const json::value& v, const std::string& path, std::vector<ZoneSpec>& out) {
    if (v.is_null()) return Ok();
    if (!v.is_array()) return typeError(path, "an array", v);
    const json::array& arr = v.get_array();
    std::vector<ZoneSpec> zs(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (Status st = zone(arr[i], fmt::format("{}[{}]", path, i), zs[i]); !st) return st;
    }
    out = std::move(zs);
    return Ok();
  }

  // The text "null" is accepted and yields a default record; LoadMapSpec then turns it away
  // because its width and height are 0.
  Status map(const json::value& v, MapSpec& m) {
    if (v.is_null()) return Ok();
    if (!v.is_object()) return Fail(fmt::format("expected a JSON object, found {}", jsonfield::KindName(v.kind())));
    for (const auto& kv : v.get_object()) {
      std::string_view k = kv.key();
      const json::value& val = kv.value();
      Status st;
      if (keyIs(k, "revision")) {
        st = text(val, "revision", m.Revision);
      } else if (keyIs(k, "name")) {
        st = text(val, "name", m.Name);
      } else if (keyIs(k, "page")) {
        st = integer(val, "page", m.Page);
      } else if (keyIs(k, "tile_width")) {
        st = integer(val, "tile_width", m.TileWidth);
      } else if (keyIs(k, "tile_height")) {
        st = integer(val, "tile_height", m.TileHeight);
      } else if (keyIs(k, "background")) {
        st = text(val, "background", m.Background);
      } else if (keyIs(k, "width")) {
        st = number(val, "width", m.Width);
      } else if (keyIs(k, "height")) {
        st = number(val, "height", m.Height);
      } else if (keyIs(k, "spawn")) {
        // The fresh point keeps two spellings of the key from merging: "spawn" with x 1 and y 2
        // followed by "Spawn" with x 5 gives (5, 0), not (5, 2). It also means that a null here
        // stores (0, 0).
        Point p;
        st = point(val, "spawn", p);
        if (st) m.Spawn = p;
      } else if (keyIs(k, "voice_radius")) {
        st = number(val, "voice_radius", m.VoiceRadius);
      } else if (keyIs(k, "zones")) {
        st = zones(val, "zones", m.Zones);
      }
      if (!st) return st;
    }
    return Ok();
  }

 private:
  // Runs the shared conversion and turns its problem code into a message. A wrong type leaves the
  // switch and takes the general wording below, which names the kind that was found.
  template <class T>
  static Status field(const json::value& v, const std::string& path, T& out, std::string_view want) {
    auto st = jsonfield::Read(v, out);
    if (st) return Ok();
    switch (st.error().problem) {
      case jsonfield::Problem::outOfRange:
        return Fail(fmt::format("{}: {} out of range", path, std::is_integral_v<T> ? "integer" : "number"));
      case jsonfield::Problem::fractional:
        return Fail(fmt::format("{}: expected an integer, found a fractional number", path));
      case jsonfield::Problem::wrongType: break;
    }
    return typeError(path, want, v);
  }
};

}  // namespace

// Reports on syntax and types alone: sizes are not checked and legacy zone types stay as written,
// so callers other than LoadMapSpec have to deal with both.
Result<MapSpec> ParseMapSpec(std::string_view text) {
  // Boost's own message for bad bytes is a bare "syntax error"; say what is wrong.
  if (!unicode::IsValidUTF8(text)) return Fail("invalid UTF-8 in JSON text");
  json::parse_options opts;  // strict JSON; nesting depth capped at the default 32
  boost::system::error_code ec;
  std::size_t used = 0;
  // Numbers exactly as written, so that a saved map reads back to the same record.
  json::value root = jsonfield::Parse(text, ec, opts, &used);
  if (ec) return Fail(fmt::format("invalid JSON at byte {}: {}", used, ec.message()));
  MapSpec spec;
  Decoder d;
  if (Status st = d.map(root, spec); !st) return std::unexpected(st.error());
  return spec;
}

// A record returned from here can still break the rules of ValidateMapSpec, such as a zone outside
// the map or a repeated ID.
Result<MapSpec> LoadMapSpec(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / "map.json").string();
  Result<std::string> data = files::ReadFile(path);
  if (!data) return std::unexpected(Wrap("read map spec " + unicode::Quote(path), data.error()));
  Result<MapSpec> spec = ParseMapSpec(*data);
  if (!spec) return std::unexpected(Wrap("parse map spec " + unicode::Quote(path), spec.error()));
  // Also catches a file that lacks the keys, since the sizes then stay 0.
  if (!(spec->Width > 0 && spec->Height > 0)) {
    return Fail("map width and height must be positive in " + unicode::Quote(path));
  }
  // Later code compares Type with the kZone constants, and a zone still called "podium" would
  // match none of them.
  for (ZoneSpec& z : spec->Zones) z.upgradeLegacyType();
  return spec;
}

// Validation comes first, so a null pointer or a bad record returns before the directory or file
// is touched. The caller's record may have been changed even when this fails, because zones are
// normalised one by one during the check.
Status SaveMapSpec(const std::string& dir, MapSpec* spec) {
  if (Status st = ValidateMapSpec(spec); !st) return st;
  // JsonWriter cannot fail on a validated record (all numbers are finite); the
  // "marshal map.json: %w" case of a fallible encoder has nothing to report here.
  std::string data = MapSpecJSON(*spec, 2);
  // MapSpecJSON ends at the closing brace; the line feed belongs to the file only.
  data.push_back('\n');
  if (Status st = files::MkdirAll(dir, 0755); !st) return st;
  return files::WriteFileAtomic((std::filesystem::path(dir) / "map.json").string(), data, 0644);
}

// ---------------------------------------------------------------------------------------
// Validation

namespace {

// Zone URLs may carry non-ASCII text (Japanese page names); the URL parser takes RFC 3986
// ASCII only, so those bytes are percent-encoded before parsing (the IRI-to-URI mapping).
std::string asciiURL(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed, and a byte such as 0xE3 would then be negative, pass the ASCII
    // test and give a wrong table index.
    unsigned char c = static_cast<unsigned char>(ch);
    // ASCII is copied as it is, including "%", so escapes already in the text are not encoded a
    // second time. The letter "あ", bytes E3 81 82, becomes "%E3%81%82".
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Accepts two forms: a section of the field book page given as a path on the same site, or an
// absolute http or https address with a host. The encoded copy serves the check only; the zone
// keeps its URL as typed.
bool validZoneURL(std::string_view raw) {
  std::string u = asciiURL(raw);
  // The prefix includes "#", so the page without a fragment does not qualify. When the rest does
  // not parse, the code falls through to the absolute form, which fails too because the text has
  // no scheme.
  if (u.starts_with("/map-guides/fieldbook.html#")) {
    if (boost::urls::parse_uri_reference(u)) return true;
  }
  auto parsed = boost::urls::parse_uri(u);
  if (!parsed) return false;
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

// The comparison is exact, and "podium" is not in the list, so upgradeLegacyType must have run
// before.
bool isZoneType(std::string_view t) {
  return t == kZoneIframe || t == kZoneWall || t == kZoneSpawn || t == kZoneAnnouncement || t == kZoneDiscussion;
}

// The trimmed text views the bytes of s itself, so it is copied into a new string before s is
// replaced. Equal lengths mean that nothing was cut, and the copy is skipped.
void trimInPlace(std::string& s) {
  std::string_view t = unicode::TrimSpace(s);
  if (t.size() != s.size()) s = std::string(t);
}

}  // namespace

// The order of the checks matters: the map size is settled first because the spawn and zone checks
// measure against it, and the geometry comes last because it needs zones in their final form.
Status ValidateMapSpec(MapSpec* spec) {
  if (spec == nullptr) return Fail("map spec is nil");
  MapSpec& m = *spec;
  // Comparisons are written so that NaN fails them.
  auto inRange = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
  if (!inRange(m.Width, 200, 120000) || !inRange(m.Height, 200, 120000)) {
    return Fail("マップサイズは 200〜120000 px の範囲で指定してください");
  }
  if (!inRange(m.VoiceRadius, 20, 5000)) {
    return Fail("近接音声の範囲（voice_radius）は 20〜5000 px の範囲で指定してください");
  }
  // Both ends count as inside, so a spawn at exactly (Width, Height) passes.
  if (!inRange(m.Spawn.X, 0, m.Width) || !inRange(m.Spawn.Y, 0, m.Height)) {
    return Fail("初期スポーン座標がマップ範囲外です");
  }
  // The background must be a bare file name; separators and ".." are refused so that it cannot
  // lead to another directory.
  if (unicode::IsBlank(m.Background) || m.Background.find('/') != std::string::npos ||
      m.Background.find('\\') != std::string::npos || m.Background.find("..") != std::string::npos) {
    return Fail("背景画像ファイル名が不正です");
  }
  if (m.Zones.size() > 128) return Fail("ゾーン数は最大128個までです");

  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < m.Zones.size(); ++i) {
    ZoneSpec& z = m.Zones[i];
    // Trimming precedes the other zone checks so that " a " and "a" count as the same ID, and so
    // that padding around an old stock label does not hide it from upgradeLegacyType.
    trimInPlace(z.ID);
    trimInPlace(z.Label);
    trimInPlace(z.URL);
    z.upgradeLegacyType();
    if (z.ID.empty() || z.ID.size() > 64) {
      return Fail(fmt::format("ゾーン #{} の ID を1〜64文字で指定してください", i + 1));
    }
    std::string qid = unicode::Quote(z.ID);
    // insert reports false in second when the ID is already in the set.
    if (!seen.insert(z.ID).second) return Fail(fmt::format("ゾーン ID {} が重複しています", qid));
    if (!isZoneType(z.Type)) {
      return Fail(fmt::format("ゾーン {} の種別は iframe、wall、spawn、announcement、discussion から選んでください", qid));
    }
    // Counts code points, not bytes: 60 kanji pass although they take 180 bytes in UTF-8.
    if (unicode::CodePointCount(z.Label) > 60) {
      return Fail(fmt::format("ゾーン {} の表示名は60文字以内にしてください", qid));
    }
    // Written as a negated conjunction so that NaN fails as well. A zone may touch the far edge: X
    // 100 with W 100 fits a map 200 wide. Polygons are held to this through their bounding box.
    if (!(z.W > 0 && z.H > 0 && z.X >= 0 && z.Y >= 0 && z.X + z.W <= m.Width && z.Y + z.H <= m.Height)) {
      return Fail(fmt::format("ゾーン {} の位置・サイズがマップ範囲外です", qid));
    }
    // An exhibit zone may have no material yet, but a name that is given must follow the upload
    // pattern. The limits on guide and display name are in bytes.
    if (z.Type == kZoneIframe) {
      if ((!z.Material.empty() && !IsExhibitFile(z.Material)) || z.Guide.size() > 32000 ||
          z.MaterialName.size() > 512) {
        return Fail("資料展示・案内の設定を確認してください");
      }
    } else {
      // Other zone types lose the exhibit fields, so a zone changed from iframe to wall does not
      // keep a reference to its old file.
      z.Material.clear();
      z.MaterialName.clear();
      z.Guide.clear();
    }
    // An exhibit without a URL is valid; for the other types whatever URL was sent is dropped
    // without an error.
    if (z.Type != kZoneIframe || z.URL.empty()) {
      z.URL.clear();
    } else if (!validZoneURL(z.URL)) {
      return Fail(fmt::format("ゾーン {} の資料 URL は http:// または https:// で指定してください", qid));
    }
  }
  return validateGeometry(m);
}

}  // namespace velmora::config
