#pragma once
// The one JSON writer of the server. Records are written in their field order by the caller;
// maps must be written with sorted keys (WriteSortedObject helps). Strings escape <, > and &
// as \u003c, \u003e, \u0026 (and U+2028/U+2029), invalid UTF-8 becomes U+FFFD, whole numbers
// carry no fraction. Indent > 0 gives the "two spaces per level" layout of stored files.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

void AppendJsonString(std::string& out, std::string_view s);
// Shortest form that reads back to the same double; non-finite values become null.
void AppendJsonNumber(std::string& out, double v);

class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view v);
  JsonWriter& Number(double v);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // An already-encoded JSON value.
  JsonWriter& Raw(std::string_view json);

  // Shorthands for "key": value members.
  JsonWriter& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  JsonWriter& Field(std::string_view key, double v) { return Key(key).Number(v); }
  JsonWriter& Field(std::string_view key, int v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, std::int64_t v) { return Key(key).Int(v); }
  JsonWriter& Field(std::string_view key, bool v) { return Key(key).Bool(v); }

  const std::string& str() const { return out_; }
  // The finished text; with `newline` a line feed is appended (HTTP bodies, stored files).
  std::string Take(bool newline = false);

 private:
  void beforeValue();
  void newlineIndent();

  struct Level {
    bool object;
    bool empty = true;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

}  // namespace velmora
