/*
 * Writes a batch of accounts to the users and map_access tables in one SQLite transaction, and
 * supplies the passwords that new accounts need. For a new account control can go round twice:
 * SaveRows rolls back and names the ids it has no password for, PreparePasswords issues and hashes
 * passwords into the map, and a second SaveRows inserts them. MissingLoginIDs finds such ids up
 * front. Nothing here locks the connection; that is left to the caller.
 */
#include "accounts/save_account.h"

#include <fmt/format.h>

#include <unordered_set>

#include "accounts/password_hash.h"
#include "accounts/sqlite_db.h"
#include "base/random.h"

namespace velmora::accounts::detail {

namespace {

// A NULL ?3 keeps the stored enabled flag, so saving without that choice does not switch a
// disabled account back on.
constexpr std::string_view kUpdate =
    "UPDATE users SET display_name = ?1, note = ?2, enabled = COALESCE(?3, enabled), updated_at = ?4 "
    "WHERE login_id = ?5";
constexpr std::string_view kInsert =
    "INSERT INTO users (login_id, display_name, password_hash, enabled, note, created_at, updated_at, "
    "last_login_at, must_change) VALUES (?1, ?2, ?3, COALESCE(?4, 1), ?5, ?6, ?6, '', 1)";
constexpr std::string_view kSetAccess = "INSERT OR REPLACE INTO map_access (login_id, rooms) VALUES (?1, ?2)";
// A new account starts without restriction: a map list left behind under its id (by a
// database from before the clean-up trigger) must not carry over to it.
constexpr std::string_view kClearAccess = "DELETE FROM map_access WHERE login_id = ?1";

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)sql::Exec(db_, "ROLLBACK");
  }
  // IMMEDIATE takes the write lock at once, so another process cannot make the
  // transaction fail halfway when it first writes.
  Status Begin() {
    auto st = sql::Exec(db_, "BEGIN IMMEDIATE");
    open_ = st.has_value();
    return st;
  }
  Status Commit() {
    auto st = sql::Exec(db_, "COMMIT");
    // A failed COMMIT, such as one that met a busy database, can leave the transaction open; open_
    // then stays true and the destructor rolls it back.
    if (st) open_ = false;
    return st;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Names the CSV row in the message, so a failure in row 3 begins with "3行目: "; number 0, a single
// edit, passes the error through unchanged.
Error rowError(const SaveRow& row, const Error& e) {
  if (row.number <= 0) return e;
  return Error(fmt::format("{}行目: {}", row.number, e.message));
}

}  // namespace

Result<SaveOutcome> SaveRows(sqlite3* db, const std::vector<SaveRow>& rows, std::optional<bool> enabled,
                             const std::optional<MapAccess>& access, const PreparedPasswords& prepared,
                             std::string_view now, int inlineHashCost) {
  // Declared before the statements, so that on every return they are finalized first and the
  // rollback, if one is due, runs last.
  Transaction tx(db);
  if (auto st = tx.Begin(); !st) return std::unexpected(st.error());
  auto update = sql::Statement::Prepare(db, kUpdate);
  if (!update) return std::unexpected(update.error());
  auto insert = sql::Statement::Prepare(db, kInsert);
  if (!insert) return std::unexpected(insert.error());
  std::optional<sql::Statement> setAccess;
  std::optional<sql::Statement> clearAccess;
  std::string accessJSON;
  // Without access, existing accounts keep their map list and only newly inserted ones have theirs
  // cleared.
  if (access) {
    auto st = sql::Statement::Prepare(db, kSetAccess);
    if (!st) return std::unexpected(st.error());
    setAccess.emplace(std::move(*st));
    accessJSON = EncodeMapAccess(*access);
  } else {
    auto st = sql::Statement::Prepare(db, kClearAccess);
    if (!st) return std::unexpected(st.error());
    clearAccess.emplace(std::move(*st));
  }

  SaveOutcome out;
  std::unordered_set<std::string> missing;
  for (const SaveRow& row : rows) {
    update->Reset();
    update->Bind(1, row.name).Bind(2, row.note).Bind(3, enabled).Bind(4, now).Bind(5, row.id);
    if (auto st = update->Run(); !st) return std::unexpected(rowError(row, st.error()));
    // SQLite counts matched rows even when the new values equal the old ones, so 0 means that no
    // account has this id. An id repeated in rows is inserted by its first row and updated by the
    // next, and so gets one password.
    if (sql::Changes(db) == 0) {
      // The account does not exist (any more): it is created with a prepared password.
      PreparedPassword made;
      const PreparedPassword* pw = nullptr;
      if (auto it = prepared.find(row.id); it != prepared.end()) {
        pw = &it->second;
      } else if (inlineHashCost > 0) {
        made.password = random::Base32Id();
        auto hash = bcrypt::Hash(made.password, inlineHashCost);
        if (!hash) return std::unexpected(rowError(row, hash.error()));
        made.hash = std::move(*hash);
        pw = &made;
      } else {
        // The loop goes on after a miss to gather every absent id in one pass; the set keeps a
        // repeated id from being listed twice.
        if (missing.insert(row.id).second) out.missing.push_back(row.id);
        continue;
      }
      insert->Reset();
      insert->Bind(1, row.id).Bind(2, row.name).Bind(3, pw->hash).Bind(4, enabled).Bind(5, row.note).Bind(6, now);
      if (auto st = insert->Run(); !st) return std::unexpected(rowError(row, st.error()));
      if (clearAccess) {
        clearAccess->Reset();
        clearAccess->Bind(1, row.id);
        if (auto st = clearAccess->Run(); !st) return std::unexpected(rowError(row, st.error()));
      }
      out.issued.push_back(IssuedPassword{row.id, pw->password});
    }
    if (setAccess) {
      setAccess->Reset();
      setAccess->Bind(1, row.id).Bind(2, accessJSON);
      if (auto st = setAccess->Run(); !st) return std::unexpected(rowError(row, st.error()));
    }
  }
  if (!out.missing.empty()) {
    // The inserts made so far are about to be undone, so their passwords must not be reported as
    // issued.
    out.issued.clear();
    return out;  // rolled back by tx
  }
  if (auto st = tx.Commit(); !st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<std::string>> MissingLoginIDs(sqlite3* db, const std::vector<SaveRow>& rows) {
  auto exists = sql::Statement::Prepare(db, "SELECT 1 FROM users WHERE login_id = ?1");
  if (!exists) return std::unexpected(exists.error());
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const SaveRow& row : rows) {
    if (!seen.insert(row.id).second) continue;
    exists->Reset();
    exists->Bind(1, row.id);
    auto found = exists->Step();
    if (!found) return std::unexpected(found.error());
    if (!*found) out.push_back(row.id);
  }
  return out;
}

std::vector<std::string> IssuePasswords(std::size_t count) {
  std::vector<std::string> passwords;
  passwords.reserve(count);
  for (std::size_t i = 0; i < count; ++i) passwords.push_back(random::Base32Id());
  return passwords;
}

// Moves the strings out of passwords and hashes, which must each hold at least as many entries as
// ids. An entry already in the map under the same id is replaced.
void AddPrepared(const std::vector<std::string>& ids, std::vector<std::string>& passwords,
                 std::vector<std::string>& hashes, PreparedPasswords& into) {
  for (std::size_t i = 0; i < ids.size(); ++i)
    into[ids[i]] = PreparedPassword{std::move(passwords[i]), std::move(hashes[i])};
}

Status PreparePasswords(const std::vector<std::string>& ids, int cost, unsigned workers, PreparedPasswords& into) {
  std::vector<std::string> passwords = IssuePasswords(ids.size());
  auto hashes = bcrypt::HashAll(passwords, cost, workers);
  if (!hashes) return std::unexpected(hashes.error());
  AddPrepared(ids, passwords, *hashes, into);
  return Ok();
}

}  // namespace velmora::accounts::detail
