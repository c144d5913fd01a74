#pragma once
// Reading members of a JSON object into plain fields, with one rule everywhere: an absent
// member or null keeps the field as it is (its default), a member of the wrong type is an
// error, and a value that fits is stored. The error says what went wrong and what was
// found, so that each caller words its own message (or simply drops the input).
//
//   jsonfield::Object o(v.as_object());                 // keys as written
//   std::string name;
//   bool muted = true;
//   if (auto st = o.Read("name", name); !st) return refuse();
//   if (auto st = o.Read("muted", muted); !st) return refuse();
//
//   jsonfield::Object f(obj, jsonfield::Keys::anyCase);  // "Name" and "NAME" find "name"
//   jsonfield::Object g(obj, jsonfield::Keys::exact, jsonfield::Nulls::wrongType);
//
// Callers that walk the members themselves, to apply them in document order, use the value
// readers directly: jsonfield::Read(member.value(), out) and jsonfield::KeyIs(key, "name", keys).
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::jsonfield {

enum class Keys { exact, anyCase };  // anyCase folds ASCII letters only
enum class Nulls { keepDefault, wrongType };

enum class Problem {
  wrongType,   // e.g. a string where a boolean belongs
  outOfRange,  // an integer beyond the field's type, or a number that is not finite
  fractional,  // a number written with a fraction or exponent where an integer belongs
};

struct FieldError {
  Problem problem;
  boost::json::kind found;  // the kind of the value that was refused
  bool operator==(const FieldError&) const = default;
};

using FieldStatus = std::expected<void, FieldError>;

// JSON text to a value, as boost::json::parse reads it, except that a number with a fraction
// or an exponent becomes the double nearest to it: Boost's own conversion may land one unit
// in the last place away, and then a number we wrote (JsonWriter writes the shortest text
// that reads back exactly) would not read back. On failure `ec` is set and the value is
// null; `used` (when given) receives how many bytes the parser took, up to the error.
boost::json::value Parse(std::string_view text, boost::system::error_code& ec,
                         const boost::json::parse_options& options = {}, std::size_t* used = nullptr);

// The members of an object as written: repeated keys kept, in document order (an object
// keeps one member per key).
using Members = std::vector<std::pair<std::string, boost::json::value>>;

// The first JSON value of `text`, read as Parse reads it; whatever follows it is left
// unread. When that value is an object, its members go to `members` and an empty object is
// returned in its place. On failure `ec` is set and the value is null.
boost::json::value ParseLeading(std::string_view text, boost::system::error_code& ec, Members& members);

// "null", "a boolean", "a number", "a string", "an array" or "an object".
std::string_view KindName(boost::json::kind k);

bool KeyIs(std::string_view key, std::string_view want, Keys keys);

FieldStatus Read(const boost::json::value& v, std::string& out, Nulls nulls = Nulls::keepDefault);
// Null empties the field (with Nulls::keepDefault): here null means "no value".
FieldStatus Read(const boost::json::value& v, std::optional<std::string>& out, Nulls nulls = Nulls::keepDefault);
FieldStatus Read(const boost::json::value& v, bool& out, Nulls nulls = Nulls::keepDefault);
// Any finite number, integers included.
FieldStatus Read(const boost::json::value& v, double& out, Nulls nulls = Nulls::keepDefault);

// An integer that fits T. A number written with a fraction or exponent (1.0, 1e3) is refused
// even when its value is whole.
template <std::integral T>
  requires(!std::same_as<T, bool>)
FieldStatus Read(const boost::json::value& v, T& out, Nulls nulls = Nulls::keepDefault) {
  switch (v.kind()) {
    case boost::json::kind::null:
      if (nulls == Nulls::keepDefault) return {};
      break;
    case boost::json::kind::int64: {
      const std::int64_t n = v.get_int64();
      if (!std::in_range<T>(n)) return std::unexpected(FieldError{Problem::outOfRange, v.kind()});
      out = static_cast<T>(n);
      return {};
    }
    case boost::json::kind::uint64: {
      const std::uint64_t n = v.get_uint64();
      if (!std::in_range<T>(n)) return std::unexpected(FieldError{Problem::outOfRange, v.kind()});
      out = static_cast<T>(n);
      return {};
    }
    case boost::json::kind::double_:
      return std::unexpected(FieldError{Problem::fractional, v.kind()});
    default:
      break;
  }
  return std::unexpected(FieldError{Problem::wrongType, v.kind()});
}

// One object read through fixed rules for keys and nulls. It refers to the object, which
// must outlive it.
class Object {
 public:
  explicit Object(const boost::json::object& o, Keys keys = Keys::exact, Nulls nulls = Nulls::keepDefault)
      : o_(o), keys_(keys), nulls_(nulls) {}
  // A temporary object would be gone before the first Read.
  Object(boost::json::object&&, Keys = Keys::exact, Nulls = Nulls::keepDefault) = delete;

  // The member's value, or nullptr when it is absent. Of several members whose keys match
  // (possible with Keys::anyCase), the last in document order.
  const boost::json::value* Find(std::string_view key) const;

  template <class T>
  FieldStatus Read(std::string_view key, T& out) const {
    const boost::json::value* v = Find(key);
    if (v == nullptr) return {};
    return jsonfield::Read(*v, out, nulls_);
  }

 private:
  const boost::json::object& o_;
  Keys keys_;
  Nulls nulls_;
};

}  // namespace velmora::jsonfield
