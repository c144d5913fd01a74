/*
 * Checks how text is made fit for a spreadsheet. Cell drops leading blanks and control characters
 * and puts a tab in front if what follows starts like a formula; other text comes back unchanged.
 * AppendRow adds one line of comma-separated fields to a string.
 */
#include "base/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::csv {
namespace {

TEST(CsvCell, GuardsFormulasAndLeavesTextAlone) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"formula", "=1+1", "\t=1+1"},
      {"blank then minus: the blank is dropped", " -5", "\t-5"},
      {"plus", "+81 90", "\t+81 90"},
      {"at sign", "@SUM(A1)", "\t@SUM(A1)"},
      {"full-width at sign", "＠user", "\t＠user"},
      {"full-width equals", "＝A1", "\t＝A1"},
      {"control and BOM before the formula", "\x01\xEF\xBB\xBF=cmd", "\t=cmd"},
      {"ideographic space before the formula", "\u3000-1", "\t-1"},
      {"equals later in the text", "a=b", "a=b"},
      {"Japanese", "田中", "田中"},
      {"empty", "", ""},
      {"only blanks stay as they were", "  \t", "  \t"},
      {"minus after a letter", "x-1", "x-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Cell(c.in), c.want) << c.name;
}

TEST(CsvRow, QuotesOnlyWhereASpreadsheetNeedsIt) {
  std::string out;
  // Inner quotes are doubled, a leading blank or tab is enough for quoting, and an empty field
  // stays bare between its commas.
  AppendRow(out, {"plain", "a,b", "say \"hi\"", "two\nlines", " lead", "\tguarded", "", "田中"});
  EXPECT_EQ(out, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\" lead\",\"\tguarded\",,田中\n");

  std::string fromStrings;
  const std::vector<std::string> fields{"x", "carriage\rreturn"};
  AppendRow(fromStrings, fields);
  EXPECT_EQ(fromStrings, "x,\"carriage\rreturn\"\n");
}

}  // namespace
}  // namespace velmora::csv
