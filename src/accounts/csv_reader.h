#pragma once
// Reads CSV as administrators paste or upload it: comma-separated fields, optionally in
// double quotes (a quote inside written twice, line breaks allowed inside), the leading
// white space of every field dropped, empty lines skipped, "\r\n" or "\n" line ends, and
// any number of fields per row. A double quote inside an unquoted field, or anything but
// a comma or the line end after a closing quote, is an error that names the line and the
// byte column. One pass over the text: time and memory grow linearly with its size.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::accounts::csvread {

using Row = std::vector<std::string>;

// Every row of `text`, or the first syntax error, e.g.
// `parse error on line 3, column 5: bare " in non-quoted field`.
Result<std::vector<Row>> ReadAll(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // The next row into `row`; false at the end of the text.
  Result<bool> Next(Row& row);

 private:
  struct Line {
    std::string_view content;  // without its line end
    bool ended = false;        // a line end followed
  };
  bool readLine(Line& line);

  std::string_view text_;
  std::size_t pos_ = 0;
  int lineNumber_ = 0;
};

}  // namespace velmora::accounts::csvread
