#pragma once
// One record of the daily activity log: the event names, the line form written to a day
// file and the strict reading of such a line back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::activity {

inline constexpr std::string_view kEventJoin = "join";
inline constexpr std::string_view kEventLeave = "leave";
inline constexpr std::string_view kEventKick = "kick";
inline constexpr std::string_view kEventForceMute = "force_mute";
inline constexpr std::string_view kEventReleaseMute = "release_mute";
inline constexpr std::string_view kEventFlaggedChat = "flagged_chat";

// The events that record what happened in the room (not what was said).
bool isOperationalEvent(std::string_view event);
// The Japanese label of an event in the CSV export; an unknown event is shown as it is.
std::string_view eventLabelJa(std::string_view event);

struct ModerationMatch {
  std::vector<std::string> Categories;  // in rule order
  std::string Message;                  // as the participant sent it
  bool operator==(const ModerationMatch&) const = default;
};

struct Entry {
  std::string Timestamp;  // "ts"
  std::string Event;      // "event"
  int UserCount = 0;      // "user_count", always written
  std::string UserID;     // the optional members below are left out when empty or 0
  std::string LoginID;
  std::string Name;
  std::int64_t StaySeconds = 0;
  std::string IP;
  std::string Reason;
  std::optional<ModerationMatch> Moderation;

  // The compact JSON of the record, without the line feed.
  std::string ToJSON() const;
  bool operator==(const Entry&) const = default;
};

// Reads one line of a day file. nullopt when the line is not a JSON object of this form:
// broken JSON, another kind of value, a member of the wrong type or an integer out of range.
// Unknown members are ignored and null keeps a member at its default. The event name is not
// checked here.
std::optional<Entry> DecodeEntry(std::string_view line);

}  // namespace velmora::activity
