/*
 * Builds JSON text in one growing string, tracking just enough nesting to place commas and line
 * breaks. Keys and values first pass through beforeValue, which looks at the innermost Level on
 * stack_ to decide on a separator; Begin calls push a Level and End calls pop it. Key sets
 * afterKey_, so that the value after it follows the colon directly. Begin and End calls must pair
 * up, since End reads the top of stack_.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/unicode.h"

namespace velmora {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      continue;
    }
    std::size_t start = i;
    char32_t cp = unicode::DecodeAt(s, i);
    // DecodeAt gives kReplacement for a bad byte, having moved one byte, and for a real U+FFFD,
    // having moved three. The length tells them apart, and the real one is copied as it stands.
    if (cp == unicode::kReplacement && i - start != 3) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out.push_back('0');
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  // Bounds the length of the fixed form, which has to fit buf: 1e20 takes 21 characters, 1e300
  // would take 301.
  if (a < 1e-6 || a >= 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Drop the leading zero of a two-digit exponent: 1e-07 -> 1e-7.
    std::string text(buf, r.ptr);
    auto e = text.find('e');
    if (e != std::string::npos && text.size() - e == 4 && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
    out += text;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void JsonWriter::newlineIndent() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  // The comma and indent were already written before the key.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newlineIndent();
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The Level is popped first, so the brace is indented like the line that opened the object. An
  // empty object stays {}.
  if (!empty) newlineIndent();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  // The false goes to Level::object; empty keeps its default of true, so the first element gets no
  // comma.
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newlineIndent();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Number(double v) {
  beforeValue();
  AppendJsonNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  char buf[24];
  // The longest value, the minimum of int64, takes 20 characters. Going through double instead
  // would lose digits beyond 2^53.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

// Resets the nesting state but keeps indent_.
std::string JsonWriter::Take(bool newline) {
  if (newline) out_.push_back('\n');
  stack_.clear();
  afterKey_ = false;
  return std::move(out_);
}

}  // namespace velmora
