// Reading request bodies and writing answers for every administration endpoint.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "admin/handler.h"
#include "base/json_fields.h"
#include "base/json_writer.h"

namespace velmora::admin {

namespace json = boost::json;

namespace {

// Boost's value builder with two changes. Keys of the top-level object get a prefix with
// their position ("00000003:"), so that repeated keys all survive as members in document
// order (Boost keeps only the last); and numbers with a fraction or exponent are read again
// from their text (Boost's own conversion may land one unit in the last place away).
struct Builder {
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // earlier parts of a number split across writes
  int depth = 0;       // objects and arrays open around the current token
  bool topObject = false;
  bool inKey = false;
  std::size_t position = 0;

  void keyPrefix() {
    if (inKey || depth != 1 || !topObject) return;
    inKey = true;
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%08zu:", position++);
    st.push_chars(json::string_view(buf, static_cast<std::size_t>(n)));
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (depth == 0) topObject = true;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    --depth;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    --depth;
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    keyPrefix();
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    keyPrefix();
    inKey = false;
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, boost::system::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) text = number.append(text);
    double exact = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (err == std::errc() && end == text.data() + text.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

constexpr std::size_t kPrefixSize = 9;  // "00000003:"

bool ok(const jsonfield::FieldStatus& st) { return st.has_value(); }

}  // namespace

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
                       if (v.is_null()) {
                         out.clear();
                         return true;
                       }
                       if (!v.is_array()) return false;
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

Fields& Fields::Value(std::string_view key, json::value& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) {
                       out = v;
                       return true;
                     }});
  return *this;
}

Fields& Fields::OptionalValue(std::string_view key, std::optional<json::value>& out) {
  fields_.push_back({std::string(key), [&out](const json::value& v) {
                       out = v;
                       return true;
                     }});
  return *this;
}

Status decodeJSON(const http::Request& req, const Fields& fields) {
  const std::string_view body = std::string_view(req.body).substr(0, kMaxBodyBytes);
  json::basic_parser<Builder> parser(json::parse_options{});
  parser.handler().st.reset();
  boost::system::error_code ec;
  // Stops after the first complete value; whatever follows is left unread.
  parser.write_some(false, body.data(), body.size(), ec);
  if (ec) return Fail("decode request body: " + ec.message());
  const json::value root = parser.handler().st.release();
  if (root.is_null()) return Ok();
  if (!root.is_object()) return Fail(std::string("decode request body: ") + std::string(jsonfield::KindName(root.kind())) +
                                     " is not an object");
  for (const auto& member : root.get_object()) {
    const std::string_view key = std::string_view(member.key()).substr(kPrefixSize);
    for (const Fields::Field& f : fields.list()) {
      if (!jsonfield::KeyIs(key, f.key, jsonfield::Keys::anyCase)) continue;
      if (!f.read(member.value())) {
        return Fail("decode request body: " + std::string(jsonfield::KindName(member.value().kind())) +
                    " does not fit \"" + f.key + "\"");
      }
      break;
    }
  }
  return Ok();
}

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

void writeError(http::Response& resp, int status, std::string_view message) {
  writeJSON(resp, status, JsonMap().Set("error", message).Set("ok", false));
}

}  // namespace velmora::admin
