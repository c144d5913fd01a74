// The account routes: listing, creating and updating, importing, password resets,
// deletion and export of the accounts in the store. Every one of them waits for SQLite and
// most for bcrypt, so they run on the blocking pool; the import's hashing runs on the
// import's own threads instead, one import at a time, and its status and cancel routes
// only read or set its state. None takes the handler's locks: the store serialises its
// own work, and of two administrators changing one account the last one wins.
#include <boost/json/value.hpp>

#include "accounts/import_jobs.h"
#include "accounts/store.h"
#include "admin/handler.h"
#include "base/json_writer.h"
#include "http/router.h"
#include "hub/hub.h"

namespace velmora::admin {

namespace {

constexpr std::string_view kBadRequest = "リクエスト形式が不正です";
constexpr std::string_view kNoStore = "SQLite ユーザーストアが未初期化です";

std::string issuedJSON(const accounts::IssuedPassword& issued) {
  JsonWriter w;
  issued.WriteJSON(w);
  return w.Take();
}

std::string issuedListJSON(const std::vector<accounts::IssuedPassword>& issued) {
  JsonWriter w;
  w.BeginArray();
  for (const accounts::IssuedPassword& p : issued) p.WriteJSON(w);
  w.EndArray();
  return w.Take();
}

int importErrorStatus(const accounts::ImportError& e) {
  return e.kind == accounts::ImportError::Kind::refused ? 400 : 409;
}

// {"done", "error" (failed or cancelled), "imported" and "issued" (done; "issued" is null
// once the passwords were shown), "cancel_requested", "rows", "state", "total"}.
JsonMap importStatusJSON(const accounts::ImportStatus& s) {
  JsonMap m;
  m.Set("state", accounts::ImportStateName(s.state))
      .Set("rows", s.rows)
      .Set("done", static_cast<std::int64_t>(s.done))
      .Set("total", static_cast<std::int64_t>(s.total))
      .Set("cancel_requested", s.cancelRequested);
  if (!s.error.empty()) m.Set("error", s.error);
  if (s.result) {
    m.Set("imported", s.result->Imported);
    if (s.issuedShown) {
      m.SetNull("issued");
    } else {
      m.SetRaw("issued", issuedListJSON(s.result->Issued));
    }
  }
  return m;
}

// The endpoints see the store and its import runner (null when there is no account
// database) and the hub only.
struct AccountEndpoints {
  accounts::Store* store;
  accounts::ImportJobs* imports;
  hub::Hub* room;

  void handleListAccounts(http::Request& req, http::Response& resp) const;
  void handleUpsertAccount(http::Request& req, http::Response& resp) const;
  void handleImportAccounts(http::Request& req, http::Response& resp) const;
  void handleStartImport(http::Request& req, http::Response& resp) const;
  void handleImportStatus(http::Request& req, http::Response& resp) const;
  void handleCancelImport(http::Request& req, http::Response& resp) const;
  void handleResetPassword(http::Request& req, http::Response& resp) const;
  void handleDeleteAccount(http::Request& req, http::Response& resp) const;
  void handleExportAccounts(http::Request& req, http::Response& resp) const;
};

}  // namespace

// Registered in the place of the route table between the admin password and the maps.
void Handler::registerAccountRoutes(http::Router& r) {
  const AccountEndpoints endpoints{userStore_, importJobs_, roomHub_};
  auto bind = [endpoints](void (AccountEndpoints::*endpoint)(http::Request&, http::Response&) const) -> http::Handler {
    return [endpoints, endpoint](http::Request& req, http::Response& resp) { (endpoints.*endpoint)(req, resp); };
  };
  // The POST routes answer 503 without a store only after both guards, before the body.
  http::RouteOptions changingStore = changing(true);
  changingStore.checks.push_back([store = userStore_, imports = importJobs_](const http::Request&,
                                                                              http::Response& resp) {
    if (store == nullptr || imports == nullptr) {
      writeError(resp, 503, kNoStore);
      return false;
    }
    return true;
  });
  // A CSV import comes as JSON too ({"csv": text}), so it reads what every JSON route reads.
  r.Handle("GET /api/admin/accounts", bind(&AccountEndpoints::handleListAccounts), reading(true));
  r.Handle("POST /api/admin/accounts", bind(&AccountEndpoints::handleUpsertAccount), changingStore);
  r.Handle("POST /api/admin/accounts/import", bind(&AccountEndpoints::handleImportAccounts), changingStore);
  // The import in the background, as the screen runs it: started (the rows are checked
  // before the answer), followed and cancelled. Status and cancel wait for nothing.
  r.Handle("POST /api/admin/accounts/import/start", bind(&AccountEndpoints::handleStartImport), changingStore);
  r.Handle("GET /api/admin/accounts/import/status", bind(&AccountEndpoints::handleImportStatus), reading(false));
  http::RouteOptions cancelling = changing(false, {.bytes = 0, .cut = true});
  cancelling.checks.push_back(changingStore.checks.back());
  r.Handle("POST /api/admin/accounts/import/cancel", bind(&AccountEndpoints::handleCancelImport), cancelling);
  r.Handle("POST /api/admin/accounts/reset-password", bind(&AccountEndpoints::handleResetPassword), changingStore);
  r.Handle("POST /api/admin/accounts/delete", bind(&AccountEndpoints::handleDeleteAccount), changingStore);
  r.Handle("GET /api/admin/accounts/export", bind(&AccountEndpoints::handleExportAccounts), reading(true));
}

void AccountEndpoints::handleListAccounts(http::Request&, http::Response& resp) const {
  if (store == nullptr) {
    writeJSON(resp, 200, JsonMap().SetRaw("accounts", "[]"));
    return;
  }
  auto list = store->List();
  if (!list) {
    writeError(resp, 500, list.error().message);
    return;
  }
  JsonWriter w;
  w.BeginArray();
  for (const accounts::Account& a : *list) a.WriteJSON(w);
  w.EndArray();
  writeJSON(resp, 200, JsonMap().SetRaw("accounts", w.Take()));
}

void AccountEndpoints::handleUpsertAccount(http::Request& req, http::Response& resp) const {
  std::string loginID;
  std::string displayName;
  std::string password;
  std::string note;
  // Absent keeps an existing account's state and enables a new one.
  std::optional<bool> enabled;
  // Present (null included) replaces the account's map list; absent leaves it alone.
  std::optional<boost::json::value> maps;
  if (!decodeJSON(req, Fields()
                           .Text("login_id", loginID)
                           .Text("display_name", displayName)
                           .Text("password", password)
                           .Text("note", note)
                           .OptionalFlag("enabled", enabled)
                           .OptionalValue("maps", maps))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  std::optional<accounts::MapAccess> access;
  if (maps && maps->is_null()) {
    // null lifts the restriction (every map, as the screen's "all maps" sends it); only
    // an empty list means that the account may enter no map.
    access.emplace(std::nullopt);
  } else if (maps) {
    if (!maps->is_array()) {
      writeError(resp, 400, "マップ指定が不正です");
      return;
    }
    std::vector<std::string> ids;
    for (const boost::json::value& item : maps->get_array()) {
      if (!item.is_string()) {
        writeError(resp, 400, "マップ指定が不正です");
        return;
      }
      ids.emplace_back(item.get_string().data(), item.get_string().size());
    }
    for (const std::string& id : ids) {
      if (!room->Room(id)) {
        writeError(resp, 400, "不明なマップです");
        return;
      }
    }
    access.emplace(std::move(ids));
  }
  // Passwords are never chosen here: the store issues one, changed at the first sign-in.
  if (!password.empty()) {
    writeError(resp, 400, "初期パスワードは自動発行されます");
    return;
  }
  auto issued = store->Upsert(loginID, displayName, note, enabled, std::move(access));
  if (!issued) {
    writeError(resp, 400, issued.error().message);
    return;
  }
  // A connected participant of the account meets its new state at once (disabled, or a
  // map it may no longer enter).
  if (auto id = accounts::NormalizeLoginID(loginID)) room->RecheckAccess(*id);
  writeJSON(resp, 200, JsonMap().SetRaw("issued", *issued ? issuedJSON(**issued) : "null").Set("ok", true));
}

void AccountEndpoints::handleImportAccounts(http::Request& req, http::Response& resp) const {
  std::string text;
  if (!decodeJSON(req, Fields().Text("csv", text))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  // Waits for the end on this thread; the hashing runs on the import's own threads, and a
  // second import meanwhile is refused, so at most one blocking thread waits here.
  auto imported = imports->Run(text);
  if (!imported) {
    writeError(resp, importErrorStatus(imported.error()), imported.error().message);
    return;
  }
  // An import changes names and notes only, never access: no participant is re-checked.
  writeJSON(resp, 200,
            JsonMap().Set("imported", imported->Imported).SetRaw("issued", issuedListJSON(imported->Issued)).Set("ok", true));
}

void AccountEndpoints::handleStartImport(http::Request& req, http::Response& resp) const {
  std::string text;
  if (!decodeJSON(req, Fields().Text("csv", text))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  auto started = imports->Start(text);
  if (!started) {
    writeError(resp, importErrorStatus(started.error()), started.error().message);
    return;
  }
  writeJSON(resp, 200, importStatusJSON(*started));
}

void AccountEndpoints::handleImportStatus(http::Request&, http::Response& resp) const {
  if (imports == nullptr) {
    writeJSON(resp, 200, importStatusJSON({}));
    return;
  }
  writeJSON(resp, 200, importStatusJSON(imports->Status()));
}

void AccountEndpoints::handleCancelImport(http::Request&, http::Response& resp) const {
  auto cancelled = imports->Cancel();
  if (!cancelled) {
    writeError(resp, importErrorStatus(cancelled.error()), cancelled.error().message);
    return;
  }
  writeJSON(resp, 200, importStatusJSON(*cancelled));
}

void AccountEndpoints::handleResetPassword(http::Request& req, http::Response& resp) const {
  std::string loginID;
  if (!decodeJSON(req, Fields().Text("login_id", loginID))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  // An unknown id is a refused request here (400), unlike a deletion.
  auto issued = store->ResetPassword(loginID);
  if (!issued) {
    writeError(resp, 400, issued.error().message);
    return;
  }
  // Its connected participant signed in with the old password and loses the room.
  room->RecheckAccess(issued->LoginID);
  writeJSON(resp, 200, JsonMap().SetRaw("issued", issuedJSON(*issued)));
}

void AccountEndpoints::handleDeleteAccount(http::Request& req, http::Response& resp) const {
  std::string loginID;
  if (!decodeJSON(req, Fields().Text("login_id", loginID))) {
    writeError(resp, 400, kBadRequest);
    return;
  }
  auto deleted = store->Delete(loginID);
  if (!deleted) {
    writeError(resp, 400, deleted.error().message);
    return;
  }
  if (!*deleted) {
    writeError(resp, 404, accounts::kUnknownLoginID);
    return;
  }
  if (auto id = accounts::NormalizeLoginID(loginID)) room->RecheckAccess(*id);
  writeJSON(resp, 200, JsonMap().Set("ok", true));
}

void AccountEndpoints::handleExportAccounts(http::Request&, http::Response& resp) const {
  // A file download, not a JSON answer: its errors are the router's plain-text ones.
  if (store == nullptr) {
    http::WriteError(resp, 404, "user store disabled");
    return;
  }
  auto bytes = store->ExportUsersCSV();
  if (!bytes) {
    http::WriteError(resp, 500, bytes.error().message);
    return;
  }
  resp.status = 200;
  // Not written through writeJSON, but no less private: no copy stays in a browser cache.
  resp.headers.Set("Cache-Control", "private, no-store");
  resp.headers.Set("Content-Type", "text/csv; charset=utf-8");
  resp.headers.Set("Content-Disposition", "attachment; filename=\"velmora-accounts.csv\"");
  resp.body = std::move(*bytes);
}

}  // namespace velmora::admin
