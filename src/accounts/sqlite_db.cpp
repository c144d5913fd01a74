/*
 * Runs SQL through the SQLite C interface and turns its result codes into Result and Status
 * values. A statement goes from Prepare through Bind to Step or Run, and needs Reset before it is
 * bound again; bind failures are held back until the next Step, which lets Bind calls be chained.
 * Text, Int and IsNull read the row that the last Step reached.
 */
#include "accounts/sqlite_db.h"

#include <limits>

namespace velmora::accounts::sql {

Error LastError(sqlite3* db) {
  if (!db) return Error("sqlite: no database");
  return Error(sqlite3_errmsg(db));
}

Status Exec(sqlite3* db, const char* script) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, script, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  Error e(message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

Result<Statement> Statement::Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(LastError(db));
  }
  return Statement(db, st);
}

// Keeps the first failure of a chain: if parameter 2 fails and 3 succeeds, the next Step still
// reports the error of 2 and does not run the statement.
void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
}

Statement& Statement::Bind(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    noteBind(SQLITE_TOOBIG);
    return *this;
  }
  // An empty view may carry a null pointer, which SQLite would store as NULL.
  const char* data = text.empty() ? "" : text.data();
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // before Step.
  noteBind(sqlite3_bind_text(st_.get(), index, data, static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
  noteBind(sqlite3_bind_int64(st_.get(), index, value));
  return *this;
}

Statement& Statement::Bind(int index, std::optional<bool> value) {
  if (!value) return BindNull(index);
  return Bind(index, std::int64_t{*value ? 1 : 0});
}

Statement& Statement::BindNull(int index) {
  noteBind(sqlite3_bind_null(st_.get(), index));
  return *this;
}

Result<bool> Statement::Step() {
  if (bindError_ != SQLITE_OK) return Fail(sqlite3_errstr(bindError_));
  const int rc = sqlite3_step(st_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(LastError(db_));
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Ok();
  }
}

void Statement::Reset() {
  sqlite3_reset(st_.get());
  sqlite3_clear_bindings(st_.get());
  bindError_ = SQLITE_OK;
}

std::string Statement::Text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), column));
  // Asked for after the text, because sqlite3_column_text may convert the value and the byte count
  // must describe the converted form.
  const int n = sqlite3_column_bytes(st_.get(), column);
  if (!p || n <= 0) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(st_.get(), column); }

bool Statement::IsNull(int column) const { return sqlite3_column_type(st_.get(), column) == SQLITE_NULL; }

}  // namespace velmora::accounts::sql
