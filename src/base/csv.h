#pragma once
// CSV for spreadsheet programs: the row writer shared by the account and log exports, and
// the guard that keeps user text from being read as a formula.
#include <span>
#include <string>
#include <string_view>

namespace velmora::csv {

// The UTF-8 byte-order mark that makes spreadsheet programs read the file as UTF-8.
inline constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// Text that a spreadsheet takes as plain text: leading white space, control characters
// and U+FEFF are skipped; when what remains begins with = + - @ or their full-width
// forms, it is returned after a tab (the skipped characters dropped); otherwise the value
// comes back unchanged.
std::string Cell(std::string_view value);

// Appends one row ended by a line feed. A field is quoted (inner quotes doubled) when it
// holds a comma, a double quote or a line break, or begins with white space.
void AppendRow(std::string& out, std::span<const std::string> fields);
void AppendRow(std::string& out, std::initializer_list<std::string_view> fields);

}  // namespace velmora::csv
