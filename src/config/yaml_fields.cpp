/*
 * Builds small closures that each parse one YAML value into a caller's variable, and walks a
 * mapping to hand each known key's value to its closure. The factories only capture a reference,
 * so nothing is read until ReadMapping, or TextList for its items, calls the closure; the target
 * must still exist then. Problems come back as Status errors built by At, and the first one ends
 * the walk, leaving fields already read with their new values.
 */
#include "config/yaml_fields.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <set>

#include "base/unicode.h"

namespace velmora::config::yamlfield {

namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// Completes "expected ..., found ..." messages. A scalar is shown by its quoted content, and null
// falls to the default case as "nothing".
std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return unicode::Quote(n.Scalar());
    default: return "nothing";
  }
}

// The tag of a plain (unquoted) scalar without an explicit tag is "?".
bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// YAML integers: an optional sign, then decimal digits or 0x / 0o / 0b with digits.
// nullopt: not an integer; out_of_range: an integer beyond int.
enum class IntParse { ok, notInteger, outOfRange };

// Writes out only on success, so a failed parse leaves the old value. A leading zero alone does
// not mean octal: "010" gives 10, "0o10" gives 8.
IntParse parseInteger(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Needs a character after the prefix. A bare "0x" stays decimal, parsing stops at the x, and the
  // result is notInteger.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : (s[1] == 'o' ? 8 : 2);
    s.remove_prefix(2);
  }
  if (s.empty()) return IntParse::notInteger;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Tested before the overflow code, because from_chars moves ptr past all the digits even when
  // they overflow. A long digit run followed by a letter is thus notInteger, not outOfRange.
  if (ptr != s.data() + s.size()) return IntParse::notInteger;
  if (ec == std::errc::result_out_of_range) return IntParse::outOfRange;
  if (ec != std::errc()) return IntParse::notInteger;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  if (negative) {
    // The negative side reaches one further: with a 32-bit int, -2147483648 passes and -2147483649
    // does not. The negation is done in 64 bits because 2147483648 does not fit in int.
    if (magnitude > maxPositive + 1) return IntParse::outOfRange;
    out = static_cast<int>(-static_cast<std::int64_t>(magnitude));
  } else {
    if (magnitude > maxPositive) return IntParse::outOfRange;
    out = static_cast<int>(magnitude);
  }
  return IntParse::ok;
}

}  // namespace

Error At(const YAML::Node& node, const std::string& path, std::string_view problem) {
  std::string m;
  const YAML::Mark mark = node.Mark();
  if (!mark.is_null()) m = "line " + std::to_string(mark.line + 1) + ": ";
  if (!path.empty()) {
    m += path;
    m += ": ";
  }
  m += problem;
  return Error(std::move(m));
}

Reader Text(std::string& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    if (n.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!n.IsScalar()) return std::unexpected(At(n, path, "expected text, found " + kindName(n)));
    // Any scalar is taken as written: a password of digits stays the same text.
    out = n.Scalar();
    return Ok();
  };
}

Reader Int(int& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    if (n.IsNull()) {
      out = 0;
      return Ok();
    }
    // A quoted "12" is not plain and is refused as text, unless it carries an explicit int tag.
    if (!n.IsScalar() || (!isPlain(n) && n.Tag() != kIntTag)) {
      return std::unexpected(At(n, path, "expected an integer, found " + kindName(n)));
    }
    switch (parseInteger(n.Scalar(), out)) {
      case IntParse::ok: return Ok();
      case IntParse::outOfRange:
        return std::unexpected(At(n, path, "integer " + unicode::Quote(n.Scalar()) + " is out of range"));
      case IntParse::notInteger: break;
    }
    return std::unexpected(At(n, path, "expected an integer, found " + kindName(n)));
  };
}

Reader Flag(bool& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    if (n.IsNull()) {
      out = false;
      return Ok();
    }
    if (n.IsScalar() && (isPlain(n) || n.Tag() == kBoolTag)) {
      // Only these spellings count; a mixed form such as "tRUE" matches neither set and ends in
      // the error below.
      static const std::set<std::string_view> yes = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
      static const std::set<std::string_view> no = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
      if (yes.contains(n.Scalar())) {
        out = true;
        return Ok();
      }
      if (no.contains(n.Scalar())) {
        out = false;
        return Ok();
      }
    }
    return std::unexpected(At(n, path, "expected true or false, found " + kindName(n)));
  };
}

Reader TextList(std::vector<std::string>& out) {
  return [&out](const YAML::Node& n, const std::string& path) -> Status {
    // Cleared before the kind check, so null and a wrong kind both leave the list empty, while a
    // bad item leaves the items before it.
    out.clear();
    if (n.IsNull()) return Ok();
    if (!n.IsSequence()) return std::unexpected(At(n, path, "expected a list, found " + kindName(n)));
    out.reserve(n.size());
    std::size_t i = 0;
    for (const YAML::Node& item : n) {
      std::string text;
      // Each item goes through the Text reader with its index in the path, such as "images[2]" for
      // the third. A null item becomes an empty string and keeps its position.
      if (auto st = Text(text)(item, path + "[" + std::to_string(i) + "]"); !st) return st;
      out.push_back(std::move(text));
      ++i;
    }
    return Ok();
  };
}

Status ReadMapping(const YAML::Node& node, const std::string& path, const std::vector<Field>& fields) {
  // Null calls no reader, so the targets keep whatever values they had before.
  if (node.IsNull()) return Ok();
  if (!node.IsMap()) return std::unexpected(At(node, path, "expected a mapping, found " + kindName(node)));
  std::set<std::string> seen;
  // Members are copied out: the iterator hands out temporaries.
  for (const auto& member : node) {
    const YAML::Node key = member.first;
    const YAML::Node value = member.second;
    // A key that is itself a list or mapping cannot match a field name and is skipped like an
    // unknown key.
    if (!key.IsScalar()) continue;
    const std::string& name = key.Scalar();
    // Checked before the field lookup, so a repeated key is an error even when no field knows it.
    if (!seen.insert(name).second) {
      return std::unexpected(At(key, path, "key " + unicode::Quote(name) + " is given twice"));
    }
    for (const Field& f : fields) {
      if (f.key != name) continue;
      if (auto st = f.read(value, path.empty() ? name : path + "." + name); !st) return st;
      break;
    }
  }
  return Ok();
}

}  // namespace velmora::config::yamlfield
