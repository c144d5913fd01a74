// Account CSV as administrators paste or upload it. Whatever the text:
//   - reading never crashes or runs away, and refuses with an error that names a line;
//   - the rows it reads, written out again by the export's row writer, read back as the
//     same rows (a row of one empty field is a blank line and has no written form; a line
//     break written as CR LF inside a quoted field reads as LF, as spreadsheets write it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/csv_reader.h"
#include "base/csv.h"

#include "fuzz_check.h"

namespace {

using velmora::accounts::csvread::Row;

std::vector<Row> comparable(std::vector<Row> rows) {
  std::erase_if(rows, [](const Row& r) { return r.size() == 1 && r[0].empty(); });
  for (Row& r : rows) {
    for (std::string& field : r) {
      for (std::size_t at; (at = field.find("\r\n")) != std::string::npos;) field.erase(at, 1);
    }
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace velmora;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = accounts::csvread::ReadAll(text);
  if (!rows) {
    FUZZ_CHECK(rows.error().message.find("line ") != std::string::npos);
    return 0;
  }
  for (const Row& r : *rows) FUZZ_CHECK(!r.empty());
  std::string written;
  for (const Row& r : *rows) csv::AppendRow(written, r);
  auto again = accounts::csvread::ReadAll(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(comparable(*again) == comparable(*rows));
  return 0;
}
