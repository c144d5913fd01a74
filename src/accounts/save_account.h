#pragma once
// Saving accounts inside one transaction, shared by single edits and CSV imports. The
// store's mutex is held by the caller; bcrypt work happens before (PreparePasswords), so
// the transaction only writes. A row whose account turns out to be missing although no
// password was prepared for it is reported back instead of hashed under the lock.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/account.h"
#include "base/error.h"

namespace velmora::accounts::detail {

struct SaveRow {
  int number = 0;  // row of a CSV file, counted from 1; 0 for a single edit (no prefix)
  std::string id;  // normalised
  std::string name;
  std::string note;  // trimmed and cut
};

struct PreparedPassword {
  std::string password;
  std::string hash;
};
using PreparedPasswords = std::unordered_map<std::string, PreparedPassword>;

struct SaveOutcome {
  std::vector<IssuedPassword> issued;  // accounts created, in row order
  // Accounts that did not exist and had no prepared password: nothing was committed.
  std::vector<std::string> missing;
};

// One transaction over all rows, in order: a row renames the existing account (and sets
// `enabled` when given) or creates it with its prepared password; `access`, when given,
// replaces the map list. Commits only when every row was saved and nothing is missing;
// otherwise rolls back. With inlineHashCost > 0 a missing password is hashed on the spot
// (the last resort that guarantees progress).
Result<SaveOutcome> SaveRows(sqlite3* db, const std::vector<SaveRow>& rows, std::optional<bool> enabled,
                             const std::optional<MapAccess>& access, const PreparedPasswords& prepared,
                             std::string_view now, int inlineHashCost);

// The distinct identifiers of `rows` that have no account, in order of first appearance.
Result<std::vector<std::string>> MissingLoginIDs(sqlite3* db, const std::vector<SaveRow>& rows);

// `count` fresh random passwords to issue.
std::vector<std::string> IssuePasswords(std::size_t count);
// Adds the password issued for each identifier and its hash (all three in the same order).
void AddPrepared(const std::vector<std::string>& ids, std::vector<std::string>& passwords,
                 std::vector<std::string>& hashes, PreparedPasswords& into);
// Issues a password for each identifier and hashes them on `workers` threads.
Status PreparePasswords(const std::vector<std::string>& ids, int cost, unsigned workers, PreparedPasswords& into);

}  // namespace velmora::accounts::detail
