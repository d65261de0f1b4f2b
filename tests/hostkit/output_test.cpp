// Records printed as a table, JSON or CSV.
#include "hostkit/output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using hostkit::Format;
using hostkit::Record;

TEST(Output, QuotingForJsonAndCsv) {
  const struct {
    const char* in;
    const char* json;
    const char* csv;
  } cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "\"say \"\"hi\"\"\""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"back\\slash", "\"back\\\\slash\"", "back\\slash"},
      {"line\nend\r\t", "\"line\\nend\\r\\t\"", "\"line\nend\r\t\""},
      {"\x01\x1f", "\"\\u0001\\u001f\"", "\x01\x1f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostkit::JsonQuote(c.in), c.json) << c.in;
    EXPECT_EQ(hostkit::CsvQuote(c.in), c.csv) << c.in;
  }
}

TEST(Output, RecordsInEachFormat) {
  const std::vector<Record> records = {
      {hostkit::Text("address", "N7:0"), hostkit::Number("value", -2)},
      {hostkit::Text("address", "F8:10"), hostkit::Number("value", "nan", "null")},
  };
  const struct {
    Format format;
    const char* text;
  } cases[] = {
      {Format::Table, "address  value\nN7:0     -2\nF8:10    nan\n"},
      {Format::Json,
       "[\n  {\"address\": \"N7:0\", \"value\": -2},\n  {\"address\": \"F8:10\", \"value\": null}\n]\n"},
      {Format::Csv, "address,value\nN7:0,-2\nF8:10,nan\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    hostkit::PrintRecords(out, c.format, records);
    EXPECT_EQ(out.str(), c.text);
  }
  std::ostringstream one;
  // A single record in table form prints one name/value pair per line, with the names padded.
  hostkit::PrintRecord(one, Format::Table, records[0]);
  EXPECT_EQ(one.str(), "address  N7:0\nvalue    -2\n");
  std::ostringstream lines;
  // With both flags set, each record prints as one JSON object per line, without the brackets.
  hostkit::PrintRecords(lines, Format::Json, records, true, true);
  EXPECT_EQ(lines.str(),
            "{\"address\": \"N7:0\", \"value\": -2}\n{\"address\": \"F8:10\", \"value\": null}\n");
}

TEST(Output, TablePrintedInPiecesKeepsItsColumns) {
  std::vector<size_t> widths;
  // `widths` starts empty and is filled by this first call, whose `true` adds the header line.
  const auto first =
      hostkit::TableLines({{hostkit::Text("a", "long cell"), hostkit::Text("b", "x")}}, true, widths);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "a          b");
  EXPECT_EQ(first[1], "long cell  x");
  // A later, shorter row lines up under the first one.
  const auto later = hostkit::TableLines({{hostkit::Text("a", "s"), hostkit::Text("b", "y")}}, false, widths);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0], "s          y");
}

}  // namespace
