// Who may enter and who may administer: the entry mode, the shared room password and the
// admin password. Each change is written to the configuration file first and reaches the
// live record and the hub only once the file holds it.
#include "accounts/store.h"
#include "admin/handler.h"
#include "base/unicode.h"
#include "hub/grants.h"
#include "hub/hub.h"

namespace velmora::admin {

namespace {

constexpr std::string_view kBadRequest = "リクエスト形式が不正です";

void saveFailed(http::Response& resp, const Error& e) { writeSaveError(resp, "設定ファイルの保存に失敗しました", e); }

}  // namespace

void Handler::handleUpdateAuthMode(http::Request& req, http::Response& resp) {
  std::string raw;
  if (!decodeJSON(req, Fields().Text("auth_mode", raw))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  const std::string mode(unicode::TrimSpace(raw));
  if (mode != "shared" && mode != "account") {
    writeError(resp, 400, "auth_mode は shared または account を指定してください");
    return;
  }
  if (mode == "account") {
    if (userStore_ == nullptr) {
      writeError(resp, 500, "SQLite ユーザーストアが未初期化です");
      return;
    }
    auto enabled = userStore_->CountEnabled();
    if (!enabled || *enabled == 0) {
      writeError(resp, 400, "個別アカウント方式に切り替える前に、有効なユーザーを1名以上登録してください");
      return;
    }
  }
  {
    MutexLock lock(cfgMu_);
    if (mode == "shared" && !config::ValidRoomPassword(liveCopy().Server.RoomPassword)) {
      writeError(resp, 400, "共通パスワード方式を適用する前に、8〜128文字の共通パスワードを保存してください");
      return;
    }
    if (auto saved = commitConfigLocked([&](config::Config& c) { c.Server.AuthMode = mode; }); !saved) {
      saveFailed(resp, saved.error());
      return;
    }
    // Switching to accounts disconnects everybody who entered with the shared password.
    roomHub_->SetAuthMode(mode);
  }
  writeJSON(resp, 200, JsonMap().Set("auth_mode", mode).Set("ok", true));
}

void Handler::handleUpdateRoomPassword(http::Request& req, http::Response& resp) {
  std::string raw;
  if (!decodeJSON(req, Fields().Text("room_password", raw))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  const std::string password(unicode::TrimSpace(raw));
  if (!config::ValidRoomPassword(password)) {
    writeError(resp, 400, "共通パスワードは8〜128文字で入力してください（前後の空白を除く）");
    return;
  }
  {
    MutexLock lock(cfgMu_);
    if (auto saved = commitConfigLocked([&](config::Config& c) { c.Server.RoomPassword = password; }); !saved) {
      saveFailed(resp, saved.error());
      return;
    }
    // A different password disconnects the shared-password participants and voids their
    // entry grants; the same one changes nothing.
    roomHub_->SetRoomPassword(password);
  }
  writeJSON(resp, 200, JsonMap().Set("ok", true).Set("password_required", true));
}

void Handler::handleUpdateAdminPassword(http::Request& req, http::Response& resp) {
  std::string current;
  std::string raw;
  if (!decodeJSON(req, Fields().Text("current_password", current).Text("new_password", raw))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  // The length comes first: a short new password is refused whatever the current one is.
  const std::string next(unicode::TrimSpace(raw));
  const std::size_t length = unicode::CodePointCount(next);
  if (length < 8 || length > 128) {
    writeError(resp, 400, "新しい管理者パスワードは8〜128文字で指定してください");
    return;
  }
  {
    MutexLock lock(cfgMu_);
    if (!hub::CheckPassword(adminPassword(), current)) {
      recordWrongPassword(req);
      writeError(resp, 401, "現在の管理者パスワードが違います");
      return;
    }
    if (auto saved = commitConfigLocked([&](config::Config& c) { c.Server.AdminPassword = next; }); !saved) {
      saveFailed(resp, saved.error());
      return;
    }
  }
  // Everybody is logged out, the caller included, who then gets a fresh session. Without
  // one (the random source failed) the change still stands.
  clearSessions();
  if (auto token = issueSession()) setSessionCookie(resp, req, *token);
  writeJSON(resp, 200, JsonMap().Set("ok", true));
}

}  // namespace velmora::admin
