#pragma once
// What the administration screens get from a day: the summary, the record-type filter and
// the downloads as CSV (Japanese headings, for spreadsheet programs) or JSON lines. The
// exports stream one opened day into a sink, so a caller can pass the bytes on as they come.
#include <functional>
#include <string>
#include <string_view>

#include "activity/day_reader.h"
#include "activity/entry.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace velmora::activity {

struct DaySummary {
  std::string Date;
  int PeakUsers = 0;    // the largest user_count of the day's operational events
  int JoinCount = 0;    // "join" records
  int TotalEvents = 0;  // operational records
  void WriteJSON(JsonWriter& w) const;
  bool operator==(const DaySummary&) const = default;
};

// Whether the record type `type` selects `event`: "moderation" flagged chat, "presence"
// joins, leaves and kicks, "chat" nothing, anything else the operational events.
bool matchesFilter(std::string_view type, std::string_view event);

// Receives the export in pieces; an error stops the export.
using Sink = std::function<Status(std::string_view)>;

// The byte-order mark, the heading row (eleven columns with the type "moderation", nine
// otherwise) and one row per selected record. A scan error and a write error are returned
// together, joined by a line feed.
Status WriteCSV(const Sink& destination, DayReader& reader, std::string_view type);
Status WriteCSV(std::string& destination, DayReader& reader, std::string_view type);

// One JSON line per selected record; the first write error stops the export.
Status WriteJSONL(const Sink& destination, DayReader& reader, std::string_view type);
Status WriteJSONL(std::string& destination, DayReader& reader, std::string_view type);

}  // namespace velmora::activity
