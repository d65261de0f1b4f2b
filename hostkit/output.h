// Results as a readable table, or as JSON or CSV for scripts.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace hostkit {

enum class Format { Table, Json, Csv };

struct Field {
  std::string name;
  std::string text;  // as shown in a table or CSV
  std::string json;  // a JSON literal: a number, true/false, null or a quoted string
};
using Record = std::vector<Field>;

Field Text(const std::string& name, const std::string& value);
Field Number(const std::string& name, long long value);
Field Number(const std::string& name, const std::string& shown, const std::string& json);

std::string JsonQuote(const std::string& text);
std::string CsvQuote(const std::string& text);

// One record: "name  value" lines, one JSON object, or a CSV header and row.
void PrintRecord(std::ostream& out, Format format, const Record& record);

// Several records with the same fields: aligned columns under a header, a
// JSON array, or CSV. `jsonLines` prints one JSON object per line instead of
// an array (for output that goes on while the program runs).
void PrintRecords(std::ostream& out, Format format, const std::vector<Record>& records, bool header = true,
                  bool jsonLines = false);

// The rows of a table, each line padded to the same widths; no trailing newline handling.
std::vector<std::string> TableLines(const std::vector<Record>& records, bool header);
// The same for a table printed a few rows at a time: `widths` carries the
// column widths from one call to the next and only ever grows, so later rows
// line up under the earlier ones as long as their cells fit.
std::vector<std::string> TableLines(const std::vector<Record>& records, bool header,
                                    std::vector<size_t>& widths);

}  // namespace hostkit
