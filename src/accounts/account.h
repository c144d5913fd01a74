#pragma once
// An individual account as the store keeps it and the administration screens show it,
// and the rules that identifiers, display names and notes follow.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora {
class JsonWriter;
}

namespace velmora::accounts {

// The maps an account may enter; nullopt: no restriction (JSON null).
using MapAccess = std::optional<std::vector<std::string>>;

// Texts that reach participants and administrators.
inline constexpr std::string_view kLoginIDRule = "ユーザーIDは半角英数字・記号（._@-）1〜64文字で指定してください";
inline constexpr std::string_view kDisplayNameRule = "表示名は1〜20文字で指定してください";
inline constexpr std::string_view kNewPasswordRule = "新しいパスワードは12文字以上、UTF-8で72バイト以内にしてください";
inline constexpr std::string_view kSamePassword = "現在とは異なるパスワードを指定してください";
inline constexpr std::string_view kCredentialChanged = "認証情報が変更されました。もう一度ログインしてください";
inline constexpr std::string_view kUnknownLoginID = "指定されたユーザーIDが見つかりません";
// What a lookup of an account that is missing, disabled or due for a password change gives.
inline constexpr std::string_view kNoRows = "sqlite: no rows in result set";

inline constexpr std::size_t kMaxLoginIDLength = 64;
inline constexpr std::size_t kMaxDisplayNameLength = 20;
inline constexpr std::size_t kMaxNoteLength = 120;

struct Account {
  bool MustChange = false;
  std::string hash;  // the stored bcrypt hash; never written out
  MapAccess Maps;
  std::string LoginID;
  std::string DisplayName;
  bool Enabled = true;
  std::string Note;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string LastLoginAt;

  // {"must_change_password", "maps", "login_id", "display_name", "enabled", "note",
  //  "created_at", "updated_at", "last_login_at"} in this order.
  void WriteJSON(JsonWriter& w) const;
  // SHA-256 of the stored hash as 64 lower-case hex digits: changes exactly when the
  // password does, so an entry grant can be bound to the password in force.
  std::string CredentialRevision() const;
};

// A freshly issued password, shown once to the administrator and never stored in clear.
struct IssuedPassword {
  std::string LoginID;
  std::string Password;
  void WriteJSON(JsonWriter& w) const;  // {"login_id", "initial_password"}
};

struct ImportResult {
  int Imported = 0;
  std::vector<IssuedPassword> Issued;  // the accounts the import created, in row order
};

// Trimmed, letters in lower case, then 1 to 64 of a-z 0-9 . _ @ -.
Result<std::string> NormalizeLoginID(std::string_view raw);
// Trimmed; 1 to 20 code points.
Result<std::string> ValidateDisplayName(std::string_view raw);
// Trimmed and cut to its first 120 code points.
std::string TrimNote(std::string_view raw);

// True when `maps` is unrestricted or lists `id`.
bool Allows(const MapAccess& maps, std::string_view id);

// The stored form: a JSON array of map ids, or null.
std::string EncodeMapAccess(const MapAccess& maps);
Result<MapAccess> DecodeMapAccess(std::string_view json);

}  // namespace velmora::accounts
