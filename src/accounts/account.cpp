/*
 * Writes accounts and issued passwords as JSON, derives a revision string from the stored password
 * hash, and cleans the login ids, display names and notes that go into accounts. NormalizeLoginID
 * and ValidateDisplayName return the cleaned text or a failure carrying the rule's wording, while
 * TrimNote cannot refuse and shortens instead. Map access keeps two cases apart throughout: no
 * list means unrestricted, an empty list admits no map, and the JSON forms null and [] carry that
 * difference through EncodeMapAccess and DecodeMapAccess.
 */
#include "accounts/account.h"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <boost/json/value.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/unicode.h"

namespace velmora::accounts {

namespace {

// Upper case is absent because the caller has already lowered the letter.
bool loginIDByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '@' || c == '-';
}

}  // namespace

void Account::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Field("must_change_password", MustChange);
  w.Key("maps");
  if (Maps) {
    w.BeginArray();
    for (const std::string& id : *Maps) w.String(id);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("login_id", LoginID);
  w.Field("display_name", DisplayName);
  w.Field("enabled", Enabled);
  w.Field("note", Note);
  w.Field("created_at", CreatedAt);
  w.Field("updated_at", UpdatedAt);
  w.Field("last_login_at", LastLoginAt);
  w.EndObject();
}

std::string Account::CredentialRevision() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(hash.data(), hash.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // SHA-256 of memory fails only when OpenSSL cannot allocate; no revision then matches.
    return {};
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // The high half of each byte goes first: 0xAF gives "a" from 0xAF >> 4 = 10, then "f" from 0xAF
  // & 15 = 15, so 32 bytes make 64 digits.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

void IssuedPassword::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Field("login_id", LoginID);
  w.Field("initial_password", Password);
  w.EndObject();
}

Result<std::string> NormalizeLoginID(std::string_view raw) {
  const std::string_view trimmed = unicode::TrimSpace(raw);
  std::string id;
  id.reserve(std::min(trimmed.size(), kMaxLoginIDLength + 1));
  for (std::size_t i = 0; i < trimmed.size();) {
    // Letters go to lower case as Unicode maps them (the Kelvin sign becomes "k"); what
    // is left outside the allowed bytes fails below. Stop early: the text may be huge.
    const char32_t cp = unicode::DecodeAt(trimmed, i);
    const char32_t lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    // The range test must come before the narrowing cast: U+0161 would otherwise shrink to 0x61
    // and pass as "a". The length test runs before the append, so 64 characters pass and a 65th is
    // refused.
    if (lower >= 0x80 || !loginIDByte(static_cast<char>(lower)) || id.size() == kMaxLoginIDLength)
      return Fail(std::string(kLoginIDRule));
    id.push_back(static_cast<char>(lower));
  }
  if (id.empty()) return Fail(std::string(kLoginIDRule));
  return id;
}

Result<std::string> ValidateDisplayName(std::string_view raw) {
  // Cleaned as the room cleans nicknames: the name is shown to everyone in the room.
  const std::string cleaned = unicode::RemoveControl(raw, unicode::Controls::ccAndLayout);
  // Trimming follows the removal, since a control character taken from the edge can leave a space
  // exposed there.
  const std::string_view name = unicode::TrimSpace(cleaned);
  // Counting stops past the limit: names may come from a file of any size.
  std::size_t count = 0;
  // DecodeAt moves i on by one code point. A name of 25 stops at count 21, which is enough to
  // refuse it below.
  for (std::size_t i = 0; i < name.size() && count <= kMaxDisplayNameLength; ++count) unicode::DecodeAt(name, i);
  if (count == 0 || count > kMaxDisplayNameLength) return Fail(std::string(kDisplayNameRule));
  return std::string(name);
}

std::string TrimNote(std::string_view raw) {
  const std::string_view note = unicode::TrimSpace(raw);
  std::size_t end = 0;
  // The cut falls between code points, never inside one: 121 characters of three bytes each end at
  // byte 360.
  for (std::size_t count = 0; end < note.size() && count < kMaxNoteLength; ++count) unicode::DecodeAt(note, end);
  return std::string(note.substr(0, end));
}

bool Allows(const MapAccess& maps, std::string_view id) {
  if (!maps) return true;
  for (const std::string& m : *maps)
    if (m == id) return true;
  return false;
}

std::string EncodeMapAccess(const MapAccess& maps) {
  JsonWriter w;
  if (!maps) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& id : *maps) w.String(id);
    w.EndArray();
  }
  return w.Take();
}

Result<MapAccess> DecodeMapAccess(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value v = jsonfield::Parse(json, ec);
  if (ec) return Fail("map access " + unicode::Quote(json) + ": " + ec.message());
  // A default MapAccess holds no list, so null reads back as unrestricted, whereas [] becomes an
  // empty list.
  if (v.is_null()) return MapAccess();
  if (!v.is_array()) return Fail("map access " + unicode::Quote(json) + ": not a list");
  std::vector<std::string> ids;
  ids.reserve(v.as_array().size());
  for (const boost::json::value& item : v.as_array()) {
    // One item of another type refuses the whole list, so access is never decoded in part.
    if (!item.is_string()) return Fail("map access " + unicode::Quote(json) + ": not a list of map ids");
    ids.emplace_back(item.as_string());
  }
  return MapAccess(std::move(ids));
}

}  // namespace velmora::accounts
