/*
 * Converts activity records between their struct form and the one-line JSON of a day file, and
 * classifies and labels event names. Writing leaves out optional members that are empty or 0;
 * reading yields a record only if the members it knows all have the right type. The member names
 * are spelled out separately in each direction, so a name changed in one must change in the other.
 */
#include "activity/entry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"

namespace velmora::activity {

namespace json = boost::json;

bool isOperationalEvent(std::string_view event) {
  return event == kEventJoin || event == kEventLeave || event == kEventKick || event == kEventForceMute ||
         event == kEventReleaseMute;
}

std::string_view eventLabelJa(std::string_view event) {
  if (event == kEventJoin) return "入室";
  if (event == kEventLeave) return "退室";
  if (event == kEventKick) return "強制退室";
  if (event == kEventForceMute) return "強制ミュート";
  if (event == kEventReleaseMute) return "発言制限を解除";
  if (event == kEventFlaggedChat) return "要確認の投稿";
  // This view is the caller's own text and must not outlive it, unlike the literals above.
  return event;
}

std::string Entry::ToJSON() const {
  JsonWriter w;
  w.BeginObject();
  w.Field("ts", Timestamp).Field("event", Event).Field("user_count", UserCount);
  if (!UserID.empty()) w.Field("user_id", UserID);
  if (!LoginID.empty()) w.Field("login_id", LoginID);
  if (!Name.empty()) w.Field("name", Name);
  if (StaySeconds != 0) w.Field("stay_seconds", StaySeconds);
  if (!IP.empty()) w.Field("ip", IP);
  if (!Reason.empty()) w.Field("reason", Reason);
  // Presence decides, not content: a match with no categories and an empty message is still
  // written, as an empty array and an empty string.
  if (Moderation) {
    w.Key("moderation").BeginObject().Key("categories").BeginArray();
    for (const std::string& c : Moderation->Categories) w.String(c);
    w.EndArray().Field("message", Moderation->Message).EndObject();
  }
  w.EndObject();
  return w.Take();
}

namespace {

// Fills a local match and moves it to out only at the end, so a false return leaves out untouched.
bool readModeration(const json::value& v, std::optional<ModerationMatch>& out) {
  if (v.is_null()) return true;  // no match recorded
  if (!v.is_object()) return false;
  ModerationMatch m;
  const jsonfield::Object o(v.get_object());
  if (const json::value* cats = o.Find("categories"); cats != nullptr && !cats->is_null()) {
    if (!cats->is_array()) return false;
    for (const json::value& c : cats->get_array()) {
      if (!c.is_string()) return false;
      m.Categories.emplace_back(c.get_string());
    }
  }
  if (!o.Read("message", m.Message)) return false;
  out = std::move(m);
  return true;
}

}  // namespace

std::optional<Entry> DecodeEntry(std::string_view line) {
  boost::system::error_code ec;
  const json::value v = jsonfield::Parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const jsonfield::Object o(v.get_object());
  Entry e;
  if (!o.Read("ts", e.Timestamp) || !o.Read("event", e.Event) || !o.Read("user_count", e.UserCount) ||
      !o.Read("user_id", e.UserID) || !o.Read("login_id", e.LoginID) || !o.Read("name", e.Name) ||
      !o.Read("stay_seconds", e.StaySeconds) || !o.Read("ip", e.IP) || !o.Read("reason", e.Reason))
    return std::nullopt;
  // A malformed match rejects the whole line, not just the match.
  if (const json::value* m = o.Find("moderation"); m != nullptr && !readModeration(*m, e.Moderation))
    return std::nullopt;
  return e;
}

}  // namespace velmora::activity
