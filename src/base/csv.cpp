/*
 * Writes comma-separated rows and marks cells that a spreadsheet would read as formulas. The two
 * steps are separate: AppendRow only quotes, so text that needs the guard has to pass through Cell
 * first.
 */
#include "base/csv.h"

#include "base/unicode.h"

namespace velmora::csv {

namespace {

bool skippedBeforeGuard(char32_t cp) {
  return unicode::IsSpace(cp) || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFEFF;
}

bool startsFormula(char32_t cp) {
  switch (cp) {
    case U'=':
    case U'+':
    case U'-':
    case U'@':
    case U'＝':
    case U'＋':
    case U'－':
    case U'＠':
      return true;
    default:
      return false;
  }
}

bool needsQuotes(std::string_view field) {
  // Must come first: DecodeAt below needs a character at index 0.
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  std::size_t i = 0;
  return unicode::IsSpace(unicode::DecodeAt(field, i));
}

void appendField(std::string& out, std::string_view field) {
  if (!needsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

}  // namespace

std::string Cell(std::string_view value) {
  std::size_t start = 0;
  while (start < value.size()) {
    // DecodeAt moves the index it is given, so a copy is passed and start advances only past
    // characters that may be skipped.
    std::size_t next = start;
    if (!skippedBeforeGuard(unicode::DecodeAt(value, next))) break;
    start = next;
  }
  // An empty value, or one of skippable characters alone, has nothing that could begin a formula.
  if (start == value.size()) return std::string(value);
  std::size_t after = start;
  if (!startsFormula(unicode::DecodeAt(value, after))) return std::string(value);
  // " =1+1" stops with start at 1 and becomes a tab followed by "=1+1".
  std::string guarded = "\t";
  guarded += value.substr(start);
  return guarded;
}

void AppendRow(std::string& out, std::span<const std::string> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    appendField(out, fields[i]);
  }
  out += '\n';
}

void AppendRow(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    appendField(out, f);
  }
  out += '\n';
}

}  // namespace velmora::csv
