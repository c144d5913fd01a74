// CSV import and export of the account store.
#include <fmt/format.h>

#include "accounts/csv_reader.h"
#include "accounts/store.h"
#include "base/ascii.h"
#include "base/csv.h"

namespace velmora::accounts {

namespace {

constexpr std::string_view kParseFailed = "CSVの解析に失敗しました";
constexpr std::string_view kPasswordColumn = "CSVからパスワード列を除いてください";
constexpr std::string_view kNothingToImport = "インポート対象の行がありません";

// The English heading matches in any ASCII case; the Japanese one must match exactly.
bool isIDHeading(std::string_view field) { return ascii::EqualFold(field, "login_id") || field == "ユーザーID"; }
bool isNoteHeading(std::string_view field) { return ascii::EqualFold(field, "note") || field == "メモ"; }

// The rows to save, checked in file order, or the first row's refusal.
Result<std::vector<detail::SaveRow>> rowsToSave(const std::vector<csvread::Row>& records) {
  std::vector<detail::SaveRow> rows;
  rows.reserve(records.size());
  bool noteColumn = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const csvread::Row& r = records[i];
    // Numbers count records from 1, heading included, so the first data row under a heading is 2.
    // Empty lines were skipped by the reader and are not counted.
    const int number = static_cast<int>(i + 1);
    // Only the first record can be a heading. Two columns are taken as they are, and a third must
    // be the note column; any other third column, or a fourth, refuses the file.
    if (i == 0 && r.size() >= 2 && isIDHeading(r[0])) {
      if (r.size() == 2) continue;
      if (r.size() == 3 && isNoteHeading(r[2])) {
        noteColumn = true;
        continue;
      }
      return Fail(std::string(kPasswordColumn));
    }
    std::string_view note;
    // A third field is accepted only when the heading announced notes. Under such a heading a row
    // of two fields still passes, with an empty note.
    if (noteColumn && r.size() == 3) {
      note = r[2];
    } else if (r.size() != 2) {
      return Fail(fmt::format("{}行目: ユーザーID,表示名の2列を指定してください", number));
    }
    auto id = NormalizeLoginID(r[0]);
    if (!id) return Fail(fmt::format("{}行目: {}", number, id.error().message));
    auto name = ValidateDisplayName(r[1]);
    if (!name) return Fail(fmt::format("{}行目: {}", number, name.error().message));
    rows.push_back(detail::SaveRow{number, std::move(*id), std::move(*name), TrimNote(note)});
  }
  // Reached with no rows when the text is empty or holds just a heading.
  if (rows.empty()) return Fail(std::string(kNothingToImport));
  return rows;
}

}  // namespace

// Runs the import in three steps: plan, hash, commit. PlanImport releases mu_ when it returns, so
// the slow hashing does not hold up other users of the store, and the set of new accounts may
// change before the commit. ImportJobs calls the first and last steps itself and hashes on its own
// threads in between.
Result<ImportResult> Store::BulkImportCSV(std::string_view text) {
  auto plan = PlanImport(text);
  if (!plan) return std::unexpected(plan.error());
  // Passwords for the accounts that are new now are hashed in parallel, without the lock.
  detail::PreparedPasswords prepared;
  if (auto st = detail::PreparePasswords(plan->fresh, options_.hashCost, options_.hashWorkers, prepared); !st)
    return std::unexpected(st.error());
  return CommitImport(*plan, prepared);
}

Result<Store::ImportPlan> Store::PlanImport(std::string_view text) {
  // A byte order mark left in place would become part of the first field, and the heading would
  // not be recognised.
  if (text.starts_with(csv::kBOM)) text.remove_prefix(csv::kBOM.size());
  auto records = csvread::ReadAll(text);
  if (!records) return std::unexpected(Wrap(kParseFailed, records.error()));
  // Every row is checked before anything is written or hashed.
  auto rows = rowsToSave(*records);
  if (!rows) return std::unexpected(rows.error());
  records->clear();

  ImportPlan plan;
  plan.rows = std::move(*rows);
  // Parsing and checking are finished before the lock is taken, so a long file does not hold it.
  // The list of missing ids is a snapshot that is valid only while mu_ is held.
  MutexLock lock(mu_);
  if (!db_) return Fail("sqlite: database is closed");
  auto missing = detail::MissingLoginIDs(db_.get(), plan.rows);
  if (!missing) return std::unexpected(missing.error());
  plan.fresh = std::move(*missing);
  return plan;
}

Result<ImportResult> Store::CommitImport(const ImportPlan& plan, detail::PreparedPasswords& prepared) {
  // The transaction checks again and creates only what is still missing.
  auto outcome = save(plan.rows, std::nullopt, std::nullopt, prepared);
  if (!outcome) return std::unexpected(outcome.error());
  ImportResult result;
  // Counts every planned row, those for existing accounts included, so it can exceed the number of
  // issued passwords.
  result.Imported = static_cast<int>(plan.rows.size());
  result.Issued = std::move(outcome->issued);
  return result;
}

Result<std::string> Store::ExportUsersCSV() {
  auto accounts = List();
  if (!accounts) return std::unexpected(accounts.error());
  std::string out(csv::kBOM);
  // This is not the import's layout: rowsToSave refuses a six-column heading that starts with
  // login_id.
  csv::AppendRow(out, {"login_id", "display_name", "enabled", "note", "last_login_at", "created_at"});
  for (const Account& a : *accounts) {
    csv::AppendRow(out, {csv::Cell(a.LoginID), csv::Cell(a.DisplayName), a.Enabled ? "1" : "0", csv::Cell(a.Note),
                         a.LastLoginAt, a.CreatedAt});
  }
  return out;
}

}  // namespace velmora::accounts
