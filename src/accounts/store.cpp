/*
 * Keeps the accounts in a SQLite database and checks sign-ins against it. Open prepares the file,
 * the schema and a guard hash before it hands out a Store; from then on database work is done
 * under mu_, and is refused once Close has emptied db_. Bcrypt runs outside the lock, except in
 * the last round of save, so that slow hashing does not hold up other callers. Since an account
 * can change meanwhile, password writes check the count of changed rows and save goes round again.
 * A sign-in for an unknown account is compared with the guard hash, and so costs one bcrypt
 * computation like a wrong password.
 */
#include "accounts/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/jst_time.h"
#include "base/random.h"
#include "base/unicode.h"

namespace velmora::accounts {

namespace {

// Runs at every Open, so each statement has to leave an existing database intact. must_change is
// not among the columns: migrate adds it, to a newly created table as well.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA busy_timeout = 5000;
CREATE TABLE IF NOT EXISTS users (
  login_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_login_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS map_access (
  login_id TEXT PRIMARY KEY,
  rooms TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS clear_map_access AFTER DELETE ON users
BEGIN
  DELETE FROM map_access WHERE login_id = OLD.login_id;
END;
)sql";

// accountFromRow reads these columns by position, 0 to 8, and the query in List begins with the
// same nine; a change of order has to be made in all three places.
constexpr std::string_view kSelectAccount =
    "SELECT login_id, display_name, password_hash, enabled, note, created_at, updated_at, last_login_at, "
    "must_change FROM users WHERE login_id = ?1";

// A text that is no account's password: issued ones are base32 capitals, chosen ones are
// compared only after the account was found.
constexpr std::string_view kGuardText = "velmora timing guard";

constexpr std::string_view kClosed = "sqlite: database is closed";

Account accountFromRow(const sql::Statement& st) {
  Account a;
  a.LoginID = st.Text(0);
  a.DisplayName = st.Text(1);
  a.hash = st.Text(2);
  a.Enabled = st.Int(3) != 0;
  a.Note = st.Text(4);
  a.CreatedAt = st.Text(5);
  a.UpdatedAt = st.Text(6);
  a.LastLoginAt = st.Text(7);
  a.MustChange = st.Int(8) != 0;
  return a;
}

// Older databases lack must_change; every account they hold must then choose a password.
Status migrate(sqlite3* db) {
  auto info = sql::Statement::Prepare(db, "PRAGMA table_info(users)");
  if (!info) return std::unexpected(info.error());
  bool hasMustChange = false;
  for (;;) {
    auto row = info->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (info->Text(1) == "must_change") hasMustChange = true;
  }
  if (hasMustChange) return Ok();
  // SQLite adds a NOT NULL column only with a non-NULL default, and the 1 also applies to the rows
  // already there.
  return sql::Exec(db, "ALTER TABLE users ADD COLUMN must_change INTEGER NOT NULL DEFAULT 1");
}

// The guard of the process for sign-ins without a store, made on first use.
const std::string& processGuard() {
  static const std::string guard = [] {
    auto h = bcrypt::Hash(kGuardText);
    return h ? *h : std::string();
  }();
  return guard;
}

}  // namespace

Store::Store(Options options) : options_(std::move(options)) {}

Store::~Store() { Close(); }

Result<std::unique_ptr<Store>> Store::Open(std::string_view dbPath, Options options) {
  const std::string path(unicode::TrimSpace(dbPath));
  if (path.empty()) return Fail("user_db_path is empty");
  if (path.find('\0') != std::string::npos) return Fail("open sqlite " + unicode::Quote(path) + ": NUL byte in path");

  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty() && dir != ".") {
    if (auto st = files::MkdirAll(dir, 0700); !st) return std::unexpected(Wrap("create user db dir", st.error()));
  }

  // Created here with 0600 so that the file, and the log files SQLite derives from its
  // mode, are never readable by others, not even for a moment.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);

  // A relative name is opened as "./name", so that names like ":memory:" or "file:..."
  // stay plain file names.
  const std::string openPath = path.front() == '/' ? path : "./" + path;
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so mu_ alone must keep two threads
  // from using it at once.
  const int rc = sqlite3_open_v2(openPath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // SQLite can return a handle even when opening fails; owning it before the check closes it on
  // that path too, after its message has been read.
  sql::Connection db(raw);
  if (rc != SQLITE_OK) {
    const std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Fail("open sqlite " + unicode::Quote(path) + ": " + why);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_busy_timeout(db.get(), 5000);

  if (auto st = sql::Exec(db.get(), kSchema); !st) return std::unexpected(Wrap("init sqlite schema", st.error()));
  if (auto st = migrate(db.get()); !st) return std::unexpected(st.error());

  // The mode given to open applies only to a file it creates; this also tightens files that were
  // there before. A missing file or a failed change is ignored.
  for (const char* suffix : {"", "-wal", "-shm"}) (void)::chmod((path + suffix).c_str(), 0600);

  // The guard has the cost of newly made hashes, so that a comparison with it takes about as long
  // as one with a stored hash of that cost.
  auto guard = bcrypt::Hash(kGuardText, options.hashCost);
  if (!guard) return std::unexpected(guard.error());

  if (options.hashWorkers == 0) options.hashWorkers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Store> store(new Store(std::move(options)));
  store->guardHash_ = std::move(*guard);
  {
    MutexLock lock(store->mu_);
    store->db_ = std::move(db);
  }
  return store;
}

void Store::Close() {
  MutexLock lock(mu_);
  db_.reset();
}

std::string Store::nowText() const {
  return jst::FormatRFC3339(options_.now ? options_.now() : std::chrono::system_clock::now());
}

void Store::compareWithGuard(std::string_view password) { (void)bcrypt::Matches(guardHash_, password); }

Result<std::vector<Account>> Store::List() {
  MutexLock lock(mu_);
  if (!db_) return Fail(std::string(kClosed));
  auto st = sql::Statement::Prepare(
      db_.get(),
      "SELECT u.login_id, u.display_name, u.password_hash, u.enabled, u.note, u.created_at, u.updated_at, "
      "u.last_login_at, u.must_change, m.rooms FROM users u LEFT JOIN map_access m ON m.login_id = u.login_id "
      "ORDER BY u.login_id ASC");
  if (!st) return std::unexpected(st.error());
  std::vector<Account> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    Account a = accountFromRow(*st);
    // Column 9 is NULL when the account has no map_access row, and Maps then stays unset. One list
    // that cannot be decoded fails the whole call.
    if (!st->IsNull(9)) {
      auto maps = DecodeMapAccess(st->Text(9));
      if (!maps) return std::unexpected(maps.error());
      a.Maps = std::move(*maps);
    }
    out.push_back(std::move(a));
  }
}

Result<int> Store::CountEnabled() {
  MutexLock lock(mu_);
  if (!db_) return Fail(std::string(kClosed));
  auto st = sql::Statement::Prepare(db_.get(), "SELECT COUNT(*) FROM users WHERE enabled = 1");
  if (!st) return std::unexpected(st.error());
  auto row = st->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? static_cast<int>(st->Int(0)) : 0;
}

// For one new account, round 1 finds it missing and commits nothing, its password is hashed
// without the lock, and round 2 inserts it. If another listed account is deleted just before round
// 2, that round reports it instead; round 3 then passes hashCost, so SaveRows hashes a missing
// password itself and leaves no id over. This needs a hashCost above 0. The prepared map carries
// over between rounds, so earlier hashes are not made again.
Result<detail::SaveOutcome> Store::save(const std::vector<detail::SaveRow>& rows, std::optional<bool> enabled,
                                        const std::optional<MapAccess>& access,
                                        detail::PreparedPasswords& prepared) {
  // An account missing its password is one that disappeared between the look-up and the
  // transaction; two rounds settle any ordinary race, the third hashes under the lock.
  constexpr int kRounds = 3;
  for (int round = 1;; ++round) {
    Result<detail::SaveOutcome> outcome;
    const std::string now = nowText();
    {
      MutexLock lock(mu_);
      if (!db_) return Fail(std::string(kClosed));
      outcome = detail::SaveRows(db_.get(), rows, enabled, access, prepared, now,
                                 round >= kRounds ? options_.hashCost : 0);
      if (outcome && outcome->missing.empty()) noteChangeLocked();
    }
    if (!outcome || outcome->missing.empty()) return outcome;
    if (auto st = detail::PreparePasswords(outcome->missing, options_.hashCost, options_.hashWorkers, prepared); !st)
      return std::unexpected(st.error());
  }
}

Result<std::optional<IssuedPassword>> Store::Upsert(std::string_view id, std::string_view name, std::string_view note,
                                                     std::optional<bool> enabled, std::optional<MapAccess> access) {
  auto login = NormalizeLoginID(id);
  if (!login) return std::unexpected(login.error());
  auto display = ValidateDisplayName(name);
  if (!display) return std::unexpected(display.error());
  const std::vector<detail::SaveRow> rows{{0, std::move(*login), std::move(*display), TrimNote(note)}};
  // An existing account needs no hash; a new one is found missing by the first round and
  // hashed before the second.
  detail::PreparedPasswords prepared;
  auto outcome = save(rows, enabled, access, prepared);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->issued.empty()) return std::optional<IssuedPassword>();
  return std::optional<IssuedPassword>(std::move(outcome->issued.front()));
}

// Hashing comes before the look-up, so an unknown id costs a bcrypt computation as well and is
// noticed only when the UPDATE changes no row. must_change = 1 makes CurrentCredential and
// AllowedMaps refuse the account until ChangePassword clears it. The enabled flag is not touched.
Result<IssuedPassword> Store::ResetPassword(std::string_view rawID) {
  auto login = NormalizeLoginID(rawID);
  if (!login) return std::unexpected(login.error());
  IssuedPassword issued{*login, random::Base32Id()};
  auto hash = bcrypt::Hash(issued.Password, options_.hashCost);
  if (!hash) return std::unexpected(hash.error());
  const std::string now = nowText();
  MutexLock lock(mu_);
  if (!db_) return Fail(std::string(kClosed));
  auto st = sql::Statement::Prepare(
      db_.get(), "UPDATE users SET password_hash = ?1, must_change = 1, updated_at = ?2 WHERE login_id = ?3");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, *hash).Bind(2, now).Bind(3, *login);
  if (auto r = st->Run(); !r) return std::unexpected(r.error());
  if (sql::Changes(db_.get()) != 1) return Fail(std::string(kUnknownLoginID));
  noteChangeLocked();
  return issued;
}

// The account passed in is a snapshot from an earlier read, and its hash serves as a version: the
// UPDATE matches only while that hash is still stored and the account is enabled. A reset, a
// deletion or another change in the meantime leaves 0 rows changed and ends in kCredentialChanged.
// The length is bounded by characters below and bytes above: 24 three-byte characters make 72
// bytes and pass, 25 make 75 and are refused.
Status Store::ChangePassword(std::string_view next, const Account& account) {
  // bcrypt reads 72 bytes up to the first NUL byte: a longer password, or one with a NUL
  // byte, would be stored as a shorter one that also signs in.
  if (unicode::CodePointCount(next) < 12 || !bcrypt::FitsBcrypt(next)) return Fail(std::string(kNewPasswordRule));
  if (bcrypt::Matches(account.hash, next)) return Fail(std::string(kSamePassword));
  auto hash = bcrypt::Hash(next, options_.hashCost);
  if (!hash) return std::unexpected(hash.error());
  const std::string now = nowText();
  MutexLock lock(mu_);
  if (!db_) return Fail(std::string(kClosed));
  auto st = sql::Statement::Prepare(db_.get(),
                                    "UPDATE users SET password_hash = ?1, must_change = 0, updated_at = ?2 "
                                    "WHERE login_id = ?3 AND enabled <> 0 AND password_hash = ?4");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, *hash).Bind(2, now).Bind(3, account.LoginID).Bind(4, account.hash);
  if (auto r = st->Run(); !r) return std::unexpected(r.error());
  if (sql::Changes(db_.get()) != 1) return Fail(std::string(kCredentialChanged));
  noteChangeLocked();
  return Ok();
}

Result<bool> Store::Delete(std::string_view rawLoginID) {
  auto login = NormalizeLoginID(rawLoginID);
  if (!login) return std::unexpected(login.error());
  MutexLock lock(mu_);
  if (!db_) return Fail(std::string(kClosed));
  auto st = sql::Statement::Prepare(db_.get(), "DELETE FROM users WHERE login_id = ?1");
  if (!st) return std::unexpected(st.error());
  st->Bind(1, *login);
  if (auto r = st->Run(); !r) return std::unexpected(r.error());
  const bool deleted = sql::Changes(db_.get()) > 0;
  if (deleted) noteChangeLocked();
  return deleted;
}

// Every path runs exactly one bcrypt comparison, against the stored hash or the guard, and every
// refusal is the same nullopt. An account that must still change its password does sign in, with
// MustChange set in the result.
std::optional<Account> Store::Authenticate(std::string_view rawLoginID, std::string_view password) {
  auto login = NormalizeLoginID(rawLoginID);
  if (!login) {
    compareWithGuard(password);
    return std::nullopt;
  }
  std::optional<Account> account;
  {
    MutexLock lock(mu_);
    if (db_) {
      // A failed look-up leaves account empty and so ends like an unknown id, guard comparison
      // included.
      if (auto st = sql::Statement::Prepare(db_.get(), kSelectAccount)) {
        st->Bind(1, *login);
        if (auto row = st->Step(); row && *row) account = accountFromRow(*st);
      }
    }
  }
  // Stored passwords fit bcrypt whole (issued ones are 26 characters, chosen ones at most
  // 72 bytes without NUL), so an offer that does not fit can only match by being cut short.
  if (!account || !account->Enabled || !bcrypt::FitsBcrypt(password)) {
    compareWithGuard(password);
    return std::nullopt;
  }
  if (!bcrypt::Matches(account->hash, password)) return std::nullopt;

  const std::string now = nowText();
  {
    MutexLock lock(mu_);
    if (db_) {
      if (auto st = sql::Statement::Prepare(db_.get(), "UPDATE users SET last_login_at = ?1 WHERE login_id = ?2")) {
        st->Bind(1, now).Bind(2, account->LoginID);
        (void)st->Run();  // a missed sign-in time does not refuse the sign-in
      }
    }
  }
  account->LastLoginAt = now;
  account->Maps.reset();
  return account;
}

// The login is used as given, so it must already be in normalised form. A database failure, an
// unknown or disabled account and a pending password change all answer false.
bool Store::CurrentCredential(std::string_view login, std::string_view revision) {
  std::string hash;
  {
    MutexLock lock(mu_);
    if (!db_) return false;
    auto st = sql::Statement::Prepare(
        db_.get(), "SELECT password_hash FROM users WHERE login_id = ?1 AND enabled <> 0 AND must_change = 0");
    if (!st) return false;
    st->Bind(1, login);
    auto row = st->Step();
    if (!row || !*row) return false;
    hash = st->Text(0);
  }
  Account a;
  a.hash = std::move(hash);
  const std::string current = a.CredentialRevision();
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes are compared first;
  // its time depends on that length and not on the content. An empty revision never matches.
  return !current.empty() && current.size() == revision.size() &&
         CRYPTO_memcmp(current.data(), revision.data(), current.size()) == 0;
}

// An unknown, a disabled and a must_change account all yield no row and so kNoRows. An enabled
// account without a map_access row yields a row holding NULL, which becomes a default MapAccess.
// Decoding waits until the lock is released.
Result<MapAccess> Store::AllowedMaps(std::string_view login) {
  std::optional<std::string> rooms;
  {
    MutexLock lock(mu_);
    if (!db_) return Fail(std::string(kClosed));
    auto st = sql::Statement::Prepare(db_.get(),
                                      "SELECT m.rooms FROM users u LEFT JOIN map_access m ON m.login_id = u.login_id "
                                      "WHERE u.login_id = ?1 AND u.enabled <> 0 AND u.must_change = 0");
    if (!st) return std::unexpected(st.error());
    st->Bind(1, login);
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Fail(std::string(kNoRows));
    if (!st->IsNull(0)) rooms = st->Text(0);
  }
  if (!rooms) return MapAccess();
  return DecodeMapAccess(*rooms);
}

// Takes the place of Authenticate when there is no store: it spends one bcrypt comparison and
// refuses whatever the password is.
std::optional<Account> AuthenticateWithoutStore(std::string_view password) {
  (void)bcrypt::Matches(processGuard(), password);
  return std::nullopt;
}

}  // namespace velmora::accounts
