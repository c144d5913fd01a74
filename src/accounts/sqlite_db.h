#pragma once
// A thin RAII layer over the SQLite C interface: the connection and its statements are
// owned handles, every value goes in as a bound parameter (text with its length, so a
// NUL byte stays data), and failures come back as the database's own message.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::accounts::sql {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// The connection's message for its last failure.
Error LastError(sqlite3* db);

// Runs a fixed script of one or more statements (no parameters, rows ignored).
Status Exec(sqlite3* db, const char* script);

class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql);

  // Parameters count from 1. A bind failure is reported by the next Step or Run.
  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, std::optional<bool> value);  // nullopt binds NULL
  Statement& BindNull(int index);

  // True while a row is ready, false once the statement is done.
  Result<bool> Step();
  // Steps until done, ignoring rows.
  Status Run();
  // Makes the statement ready for new parameters.
  void Reset();

  std::string Text(int column) const;
  std::int64_t Int(int column) const;
  bool IsNull(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  void noteBind(int rc);

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> st_;
  int bindError_ = SQLITE_OK;
};

// Rows changed by the last INSERT, UPDATE or DELETE of the connection.
inline std::int64_t Changes(sqlite3* db) { return sqlite3_changes64(db); }

}  // namespace velmora::accounts::sql
