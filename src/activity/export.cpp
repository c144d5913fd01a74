/*
 * Exports the records of one day, filtered by type, as CSV with Japanese headings or as one JSON
 * object per line. Both writers are driven by scanEntries: the callback drops what the filter
 * refuses, formats the rest into a pending buffer and passes that to the sink once it reaches the
 * chunk size. The remainder goes out after the scan. Read and write failures are tracked apart
 * until then, because either can end the work early.
 */
#include "activity/export.h"

#include <string>
#include <vector>

#include "base/csv.h"

namespace velmora::activity {

namespace {

// Rows are handed to the sink in pieces of about this size.
constexpr std::size_t kChunk = 64 * 1024;

// The sink holds a reference, so the string must outlive it.
Sink appendTo(std::string& out) {
  return [&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  };
}

// Two failures become one message, the scan's line first; a single failure is passed on unchanged.
Status joined(const Status& a, const Status& b) {
  if (a && b) return {};
  if (!a && !b) return Fail(a.error().message + "\n" + b.error().message);
  return a ? b : a;
}

}  // namespace

void DaySummary::WriteJSON(JsonWriter& w) const {
  w.BeginObject()
      .Field("date", Date)
      .Field("peak_users", PeakUsers)
      .Field("join_count", JoinCount)
      .Field("total_events", TotalEvents)
      .EndObject();
}

// An unknown or empty type falls through to the operational events, mutes included, which
// "presence" leaves out.
bool matchesFilter(std::string_view type, std::string_view event) {
  if (type == "moderation") return event == kEventFlaggedChat;
  if (type == "presence") return event == kEventJoin || event == kEventLeave || event == kEventKick;
  if (type == "chat") return false;
  return isOperationalEvent(event);
}

Status WriteCSV(const Sink& destination, DayReader& reader, std::string_view type) {
  // The byte order mark and headings go out before any record is read, so a day without matches
  // still gives a valid table.
  if (auto st = destination(csv::kBOM); !st) return st;
  const bool moderation = type == "moderation";
  std::string heading;
  if (moderation) {
    csv::AppendRow(heading, {"日時", "種別", "同時参加者数", "ログインID", "名前", "セッションID", "滞在秒数", "接続元IP",
                             "理由", "判定区分", "投稿本文"});
  } else {
    csv::AppendRow(heading,
                   {"日時", "種別", "同時参加者数", "ログインID", "名前", "セッションID", "滞在秒数", "接続元IP", "理由"});
  }
  if (auto st = destination(heading); !st) return st;

  std::string pending;
  Status written;
  std::vector<std::string> row;
  Status scanned = scanEntries(reader, [&](Entry& e) -> Status {
    if (!matchesFilter(type, e.Event)) return {};
    row.clear();
    row.push_back(e.Timestamp);
    row.emplace_back(eventLabelJa(e.Event));
    row.push_back(std::to_string(e.UserCount));
    row.push_back(csv::Cell(e.LoginID));
    row.push_back(csv::Cell(e.Name));
    row.push_back(e.UserID);
    row.push_back(e.StaySeconds > 0 ? std::to_string(e.StaySeconds) : std::string());
    row.push_back(csv::Cell(e.IP));
    row.push_back(csv::Cell(e.Reason));
    // Matches the two extra headings: the scan strips the match from operational events and
    // requires one on flagged chat, which only "moderation" lets through.
    if (e.Moderation) {
      std::string categories;
      for (const std::string& c : e.Moderation->Categories) {
        if (!categories.empty()) categories += ", ";
        categories += c;
      }
      row.push_back(std::move(categories));
      row.push_back(csv::Cell(e.Moderation->Message));
    }
    csv::AppendRow(pending, row);
    // Checked after a whole row is added, so rows are never split: 65,500 bytes pending plus a
    // 200-byte row go out as 65,700.
    if (pending.size() >= kChunk) {
      written = destination(pending);
      pending.clear();
      // A destination that refuses more (a client gone) ends the work; the failure is
      // reported as the write error, not as the scan's.
      if (!written) return Fail("");
    }
    return {};
  });
  // Drops the empty error that only stopped the scan; joined would otherwise put a blank line
  // before the write error.
  if (!written) scanned = Status();
  if (written && !pending.empty()) written = destination(pending);
  return joined(scanned, written);
}

Status WriteCSV(std::string& destination, DayReader& reader, std::string_view type) {
  return WriteCSV(appendTo(destination), reader, type);
}

Status WriteJSONL(const Sink& destination, DayReader& reader, std::string_view type) {
  std::string pending;
  Status written;
  Status scanned = scanEntries(reader, [&](Entry& e) -> Status {
    if (!matchesFilter(type, e.Event)) return {};
    pending += e.ToJSON();
    pending += '\n';
    if (pending.size() < kChunk) return {};
    written = destination(pending);
    pending.clear();
    return written;
  });
  // The callback returned this same error to stop the scan, so joining the two would report it
  // twice.
  if (!written) return written;
  // The records before a scan error are still delivered.
  if (!pending.empty()) written = destination(pending);
  return joined(scanned, written);
}

Status WriteJSONL(std::string& destination, DayReader& reader, std::string_view type) {
  return WriteJSONL(appendTo(destination), reader, type);
}

}  // namespace velmora::activity
