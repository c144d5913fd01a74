// Reading request bodies and writing answers for every administration endpoint.
#include <boost/json/value.hpp>

#include <algorithm>

#include "admin/handler.h"
#include "base/json_fields.h"
#include "base/json_writer.h"

namespace velmora::admin {

namespace json = boost::json;

namespace {

// Reduces a field status to the yes or no that a reader returns; the cause given by
// jsonfield::Read is dropped, and decodeJSON words its own message.
bool ok(const jsonfield::FieldStatus& st) { return st.has_value(); }

}  // namespace

// Nothing is read here: the lambda keeps a reference to out and runs inside decodeJSON, so the
// caller's variable must live until then. The key is copied, and returning the list itself lets
// calls chain.
Fields& Fields::Text(std::string_view key, std::string& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) { return ok(jsonfield::Read(v, out)); }});
  return *this;
}

Fields& Fields::OptionalText(std::string_view key, std::optional<std::string>& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) { return ok(jsonfield::Read(v, out)); }});
  return *this;
}

Fields& Fields::Flag(std::string_view key, bool& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) { return ok(jsonfield::Read(v, out)); }});
  return *this;
}

Fields& Fields::OptionalFlag(std::string_view key, std::optional<bool>& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) {
                       // An explicit null empties the optional, so for a caller that starts with
                       // nullopt a null and a missing key look the same afterwards.
                       if (v.is_null()) {
                         out.reset();
                         return true;
                       }
                       if (!v.is_bool()) return false;
                       out = v.get_bool();
                       return true;
                     }});
  return *this;
}

Fields& Fields::Int(std::string_view key, std::int64_t& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) { return ok(jsonfield::Read(v, out)); }});
  return *this;
}

Fields& Fields::Number(std::string_view key, double& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) { return ok(jsonfield::Read(v, out)); }});
  return *this;
}

Fields& Fields::TextList(std::string_view key, std::vector<std::string>& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) {
                       // Null clears the list, while a missing key runs no reader and leaves it as
                       // the caller set it.
                       if (v.is_null()) {
                         out.clear();
                         return true;
                       }
                       if (!v.is_array()) return false;
                       // Items are gathered apart and moved over only once all of them proved to
                       // be strings, so a list such as ["a", 1] is refused and out keeps its old
                       // content.
                       std::vector<std::string> items;
                       for (const json::value& item : v.get_array()) {
                         if (!item.is_string()) return false;
                         items.emplace_back(item.get_string().data(), item.get_string().size());
                       }
                       out = std::move(items);
                       return true;
                     }});
  return *this;
}

// Accepts every kind, null included, so the caller has to check the kind itself after decoding.
Fields& Fields::Value(std::string_view key, json::value& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) {
                       out = v;
                       return true;
                     }});
  return *this;
}

Fields& Fields::OptionalValue(std::string_view key, std::optional<json::value>& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) {
                       // A JSON null is stored as a present value that holds null, so here, unlike
                       // in OptionalFlag, a missing key and a null stay distinct.
                       out = v;
                       return true;
                     }});
  return *this;
}

// Readers write their outputs as the members are met. When a later member does not fit, earlier
// outputs have already changed, so a caller must not use them after a failure.
Status decodeJSON(const http::Request& req, const Fields& fields) {
  // A longer body is cut here, not refused for its size; a value that runs past the cut reaches
  // the parser incomplete.
  const std::string_view body = std::string_view(req.body).substr(0, kMaxBodyBytes);
  boost::system::error_code ec;
  // Every member as written, so that of repeated keys (in any letter case) the last counts
  // and each one must still fit its field.
  jsonfield::Members members;
  const json::value root = jsonfield::ParseLeading(body, ec, members);
  if (ec) return Fail("decode request body: " + ec.message());
  // A body of null succeeds and leaves every output at its starting value, just like an empty
  // object. A handler that needs a member must test for it, as handleKick does with an empty id.
  if (root.is_null()) return Ok();
  if (!root.is_object()) return Fail(std::string("decode request body: ") + std::string(jsonfield::KindName(root.kind())) +
                                     " is not an object");
  for (const auto& [key, value] : members) {
    // A key that matches no field runs off the end of this loop and is ignored.
    for (const Fields::Field& f : fields.list()) {
      if (!jsonfield::KeyIs(key, f.key, jsonfield::Keys::anyCase)) continue;
      if (!f.read(value)) {
        return Fail("decode request body: " + std::string(jsonfield::KindName(value.kind())) + " does not fit \"" +
                    f.key + "\"");
      }
      break;
    }
  }
  return Ok();
}

// Keeps members_ sorted by key with one entry per key: lower_bound finds the place, where an equal
// key is overwritten and a new one inserted. Setting "ok" and then "error" therefore still writes
// "error" first. The text must be finished JSON, because Write passes it on raw.
JsonMap& JsonMap::SetRaw(std::string_view key, std::string json) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(json);
  } else {
    members_.emplace(it, std::string(key), std::move(json));
  }
  return *this;
}

JsonMap& JsonMap::Set(std::string_view key, std::string_view v) {
  std::string out;
  AppendJsonString(out, v);
  return SetRaw(key, std::move(out));
}

JsonMap& JsonMap::Set(std::string_view key, bool v) { return SetRaw(key, v ? "true" : "false"); }

JsonMap& JsonMap::Set(std::string_view key, std::int64_t v) { return SetRaw(key, std::to_string(v)); }

JsonMap& JsonMap::SetNull(std::string_view key) { return SetRaw(key, "null"); }

// Writes into the caller's writer, so a map can also become part of a larger document.
void JsonMap::Write(JsonWriter& w) const {
  w.BeginObject();
  for (const auto& [k, v] : members_) w.Key(k).Raw(v);
  w.EndObject();
}

std::string JsonMap::Encode() const {
  JsonWriter w;
  Write(w);
  return w.Take();
}

void writeJSON(http::Response& resp, int status, std::string_view json) {
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  resp.headers.Set("Cache-Control", "no-store");
  resp.status = status;
  std::string body(json);
  body.push_back('\n');
  resp.body = std::move(body);
}

void writeJSON(http::Response& resp, int status, const JsonMap& value) { writeJSON(resp, status, value.Encode()); }

// The body has the form {"error":"...","ok":false}, so a client can test "ok" without looking at
// the status.
void writeError(http::Response& resp, int status, std::string_view message) {
  writeJSON(resp, status, JsonMap().Set("error", message).Set("ok", false));
}

void writeSaveError(http::Response& resp, std::string_view what, const Error& cause) {
  std::string message(what);
  message += ": ";
  message += cause.message;
  writeError(resp, 500, message);
}

}  // namespace velmora::admin
