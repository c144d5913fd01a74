#include "accounts/csv_reader.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace velmora::accounts::csvread {

namespace {

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kBadQuote = "extraneous or missing \" in quoted-field";

Error syntaxError(int recordLine, int line, std::size_t column, std::string_view what) {
  if (recordLine != line)
    return Error(fmt::format("record on line {}; parse error on line {}, column {}: {}", recordLine, line, column, what));
  return Error(fmt::format("parse error on line {}, column {}: {}", line, column, what));
}

// Bytes of leading Unicode white space.
std::size_t leadingSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!unicode::IsSpace(unicode::DecodeAt(s, next))) break;
    i = next;
  }
  return i;
}

}  // namespace

bool Reader::readLine(Line& line) {
  if (pos_ >= text_.size()) return false;
  ++lineNumber_;
  const std::size_t nl = text_.find('\n', pos_);
  std::string_view content;
  if (nl == std::string_view::npos) {
    content = text_.substr(pos_);
    pos_ = text_.size();
    line.ended = false;
  } else {
    content = text_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    line.ended = true;
  }
  // "\r\n" ends a line like "\n"; so does a lone "\r" at the very end of the text.
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  line.content = content;
  return true;
}

Result<bool> Reader::Next(Row& row) {
  row.clear();
  Line line;
  for (;;) {
    if (!readLine(line)) return false;
    if (!line.content.empty()) break;  // empty lines are skipped
  }
  const int recordLine = lineNumber_;
  std::string_view rest = line.content;
  std::size_t column = 1;  // 1-based byte column of rest's first byte

  for (;;) {
    const std::size_t blank = leadingSpace(rest);
    rest.remove_prefix(blank);
    column += blank;

    if (rest.empty() || rest.front() != '"') {
      const std::size_t comma = rest.find(',');
      const std::string_view field = rest.substr(0, comma);
      if (const std::size_t q = field.find('"'); q != std::string_view::npos)
        return std::unexpected(syntaxError(recordLine, lineNumber_, column + q, kBareQuote));
      row.emplace_back(field);
      if (comma == std::string_view::npos) return true;
      rest.remove_prefix(comma + 1);
      column += comma + 1;
      continue;
    }

    // A quoted field, which may run over several lines.
    rest.remove_prefix(1);
    column += 1;
    std::string field;
    for (;;) {
      const std::size_t q = rest.find('"');
      if (q != std::string_view::npos) {
        field.append(rest.substr(0, q));
        rest.remove_prefix(q + 1);
        column += q + 1;
        if (!rest.empty() && rest.front() == '"') {
          field.push_back('"');
          rest.remove_prefix(1);
          column += 1;
          continue;
        }
        if (!rest.empty() && rest.front() == ',') {
          rest.remove_prefix(1);
          column += 1;
          row.push_back(std::move(field));
          break;  // on to the next field
        }
        if (rest.empty()) {
          row.push_back(std::move(field));
          return true;
        }
        return std::unexpected(syntaxError(recordLine, lineNumber_, column - 1, kBadQuote));
      }
      // No closing quote on this line: the field goes on in the next one.
      field.append(rest);
      column += rest.size();
      if (line.ended) {
        field.push_back('\n');
        column += 1;
      }
      // The text ends inside the quotes (a last line of a lone "\r" counts as nothing).
      const int errorLine = lineNumber_;
      if (!line.ended || !readLine(line) || (line.content.empty() && !line.ended))
        return std::unexpected(syntaxError(recordLine, errorLine, column, kBadQuote));
      rest = line.content;
      column = 1;
    }
  }
}

Result<std::vector<Row>> ReadAll(std::string_view text) {
  std::vector<Row> rows;
  Reader reader(text);
  Row row;
  for (;;) {
    auto more = reader.Next(row);
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    rows.push_back(std::move(row));
    row = Row();
  }
}

}  // namespace velmora::accounts::csvread
