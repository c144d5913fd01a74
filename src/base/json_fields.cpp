#include "base/json_fields.h"

#include <cmath>

#include "base/ascii.h"

namespace velmora::jsonfield {

namespace json = boost::json;

namespace {

std::unexpected<FieldError> refuse(Problem p, const json::value& v) { return std::unexpected(FieldError{p, v.kind()}); }

}  // namespace

std::string_view KindName(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

bool KeyIs(std::string_view key, std::string_view want, Keys keys) {
  return keys == Keys::anyCase ? ascii::EqualFold(key, want) : key == want;
}

FieldStatus Read(const json::value& v, std::string& out, Nulls nulls) {
  if (v.is_null() && nulls == Nulls::keepDefault) return {};
  if (!v.is_string()) return refuse(Problem::wrongType, v);
  const json::string& s = v.get_string();
  out.assign(s.data(), s.size());
  return {};
}

FieldStatus Read(const json::value& v, std::optional<std::string>& out, Nulls nulls) {
  if (v.is_null() && nulls == Nulls::keepDefault) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return refuse(Problem::wrongType, v);
  const json::string& s = v.get_string();
  out.emplace(s.data(), s.size());
  return {};
}

FieldStatus Read(const json::value& v, bool& out, Nulls nulls) {
  if (v.is_null() && nulls == Nulls::keepDefault) return {};
  if (!v.is_bool()) return refuse(Problem::wrongType, v);
  out = v.get_bool();
  return {};
}

FieldStatus Read(const json::value& v, double& out, Nulls nulls) {
  switch (v.kind()) {
    case json::kind::null:
      if (nulls == Nulls::keepDefault) return {};
      break;
    case json::kind::int64: out = static_cast<double>(v.get_int64()); return {};
    case json::kind::uint64: out = static_cast<double>(v.get_uint64()); return {};
    case json::kind::double_:
      if (!std::isfinite(v.get_double())) return refuse(Problem::outOfRange, v);
      out = v.get_double();
      return {};
    default: break;
  }
  return refuse(Problem::wrongType, v);
}

const json::value* Object::Find(std::string_view key) const {
  if (keys_ == Keys::exact) return o_.if_contains(key);
  const json::value* found = nullptr;
  for (const auto& member : o_) {
    if (ascii::EqualFold(member.key(), key)) found = &member.value();
  }
  return found;
}

}  // namespace velmora::jsonfield
