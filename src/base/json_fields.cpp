/*
 * Turns JSON text into Boost values and converts single values to C++ types. Parse and
 * ParseLeading each run a parser over a Builder, which receives the parser's events and pushes
 * finished pieces on a value stack; the tree is released from it only when parsing succeeded.
 * Object::Find and KeyIs match names, and the Read overloads either fill their output or report a
 * problem together with the kind that was found.
 */
#include "base/json_fields.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/ascii.h"

namespace velmora::jsonfield {

namespace json = boost::json;

namespace {

std::unexpected<FieldError> refuse(Problem p, const json::value& v) { return std::unexpected(FieldError{p, v.kind()}); }

// Boost's value builder with two changes. Numbers with a fraction or exponent are read
// again from their text (Boost's own conversion may land one unit in the last place away).
// With `numberTopKeys`, keys of a top-level object get their position as a prefix
// ("00000003:"), so that repeated keys all survive as members in document order (an object
// keeps one member per key); ParseLeading takes the prefixes off again.
struct Builder {
  // The parser reads these four limits from its handler type, so the names are fixed by Boost.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();
  static constexpr std::size_t kPrefixSize = 9;

  json::value_stack st;
  std::string number;  // the earlier parts of a number split across writes
  bool numberTopKeys = false;
  int depth = 0;  // objects and arrays open around the current token
  // Set when an object opens at depth 0, because depth 1 alone would also fit a top-level array.
  bool topObject = false;
  // A key may arrive in several parts; this is set at the first and cleared by on_key, so the
  // prefix is pushed once.
  bool inKey = false;
  std::size_t position = 0;

  void keyPrefix() {
    if (!numberTopKeys || inKey || depth != 1 || !topObject) return;
    inKey = true;
    char buf[16];
    // Eight digits and a colon make the 9 characters of kPrefixSize that ParseLeading cuts off;
    // the width holds up to position 99999999.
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
    // Replaces the top n keys and values on the stack with one object, so the members must have
    // been pushed before it.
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
    // Needed here as well as in on_key_part, since a key that arrives whole comes only through
    // on_key. It must precede push_key, which joins the characters pushed so far with s.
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
    // An integer uses the value already converted, but parts kept by on_number_part must not run
    // into the next number.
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
    // For a split number s is only the last part: "1.2" kept earlier and "5e3" now give "1.25e3".
    // The text then views number, which is therefore cleared only after the conversion.
    if (!number.empty()) text = number.append(text);
    double exact = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Beyond the range of double Boost's value (infinity or zero) stands.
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

}  // namespace

// Accepts exactly one value. A failure returns a null value, which the text "null" also gives, so
// callers must look at ec.
json::value Parse(std::string_view text, boost::system::error_code& ec, const json::parse_options& options,
                  std::size_t* used) {
  json::basic_parser<Builder> p(options);
  p.handler().st.reset();
  // The false says that no more input follows, so a cut-off document is an error instead of a wait
  // for the rest.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  // Set on failure too, where it tells how far the parser got.
  if (used) *used = n;
  if (ec) return nullptr;
  return p.handler().st.release();
}

// For a top-level object the members go to `members` and the result is just an empty object;
// another value comes back whole and leaves `members` empty. {"a":1,"a":2} is built with the keys
// "00000000:a" and "00000001:a", giving two entries named "a".
json::value ParseLeading(std::string_view text, boost::system::error_code& ec, Members& members) {
  members.clear();
  json::basic_parser<Builder> p(json::parse_options{});
  p.handler().st.reset();
  p.handler().numberTopKeys = true;
  // Stops after the first complete value; whatever follows is left unread.
  p.write_some(false, text.data(), text.size(), ec);
  if (ec) return nullptr;
  json::value root = p.handler().st.release();
  if (!root.is_object()) return root;
  members.reserve(root.get_object().size());
  for (auto& member : root.get_object()) {
    // Moving the values out is fine because root is dropped on return.
    members.emplace_back(std::string(member.key().substr(Builder::kPrefixSize)), std::move(member.value()));
  }
  return json::object();
}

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

// With keepDefault a null succeeds and leaves out as it was; otherwise it is refused as a wrong
// type.
FieldStatus Read(const json::value& v, std::string& out, Nulls nulls) {
  if (v.is_null() && nulls == Nulls::keepDefault) return {};
  if (!v.is_string()) return refuse(Problem::wrongType, v);
  const json::string& s = v.get_string();
  out.assign(s.data(), s.size());
  return {};
}

FieldStatus Read(const json::value& v, std::optional<std::string>& out, Nulls nulls) {
  if (v.is_null() && nulls == Nulls::keepDefault) {
    // Unlike the plain string overload, null clears a value that out already held.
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
    // Integers beyond 2^53 may be rounded to the nearest double.
    case json::kind::int64: out = static_cast<double>(v.get_int64()); return {};
    case json::kind::uint64: out = static_cast<double>(v.get_uint64()); return {};
    case json::kind::double_:
      // A number such as 1e999 is valid JSON but arrives here as infinity.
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
    // No early exit, so the last match wins: looking for "name" in {"Name":1,"name":2} finds 2.
    if (ascii::EqualFold(member.key(), key)) found = &member.value();
  }
  return found;
}

}  // namespace velmora::jsonfield
