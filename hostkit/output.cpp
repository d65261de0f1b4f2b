/*
 * Builds fields that carry both display text and a JSON literal, and prints records as aligned
 * text, JSON or CSV. Tables size each column to its longest name or text; JSON writes each field's
 * `json` exactly as given and quotes only the names; CSV quotes a cell only when it must. A single
 * CSV record goes through PrintRecords, so it gets a header line too.
 */
#include "hostkit/output.h"

#include <algorithm>
#include <cstdio>

namespace hostkit {

Field Text(const std::string& name, const std::string& value) { return {name, value, JsonQuote(value)}; }

Field Number(const std::string& name, long long value) {
  return {name, std::to_string(value), std::to_string(value)};
}

// `json` is written out exactly as given, so it must already be a JSON literal such as "null" or
// "1.5".
Field Number(const std::string& name, const std::string& shown, const std::string& json) {
  return {name, shown, json};
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, so a byte with its high bit set is not taken for a control character.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", byte);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Text without a comma, quote or line break is returned as is; otherwise quotes are doubled and
// the whole is quoted, so a"b becomes "a""b".
std::string CsvQuote(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void PrintRecord(std::ostream& out, Format format, const Record& record) {
  switch (format) {
    case Format::Table: {
      size_t width = 0;
      // Each value starts two spaces after the longest name: with names "id" and "status", "id" is
      // followed by six spaces.
      for (const auto& f : record) width = std::max(width, f.name.size());
      for (const auto& f : record)
        out << f.name << std::string(width - f.name.size() + 2, ' ') << f.text << '\n';
      break;
    }
    case Format::Json: {
      out << '{';
      for (size_t i = 0; i < record.size(); ++i)
        out << (i ? ", " : "") << JsonQuote(record[i].name) << ": " << record[i].json;
      out << "}\n";
      break;
    }
    case Format::Csv:
      PrintRecords(out, format, {record});
      break;
  }
}

std::vector<std::string> TableLines(const std::vector<Record>& records, bool header) {
  std::vector<size_t> widths;
  return TableLines(records, header, widths);
}

// Header names count toward the widths, and the widths are raised before any line is built, so
// every cell fits its column.
std::vector<std::string> TableLines(const std::vector<Record>& records, bool header,
                                    std::vector<size_t>& widths) {
  auto widen = [&](size_t i, size_t w) {
    if (widths.size() <= i) widths.resize(i + 1, 0);
    widths[i] = std::max(widths[i], w);
  };
  if (header && !records.empty())
    for (size_t i = 0; i < records[0].size(); ++i) widen(i, records[0][i].name.size());
  for (const auto& r : records)
    for (size_t i = 0; i < r.size(); ++i) widen(i, r[i].text.size());
  auto line = [&](auto cell, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      const std::string text = cell(i);
      s += text;
      // The last cell gets no padding, so lines carry no trailing spaces.
      if (i + 1 < n) s += std::string(widths[i] - text.size() + 2, ' ');
    }
    return s;
  };
  std::vector<std::string> lines;
  if (header && !records.empty())
    lines.push_back(line([&](size_t i) { return records[0][i].name; }, records[0].size()));
  for (const auto& r : records) lines.push_back(line([&](size_t i) { return r[i].text; }, r.size()));
  return lines;
}

void PrintRecords(std::ostream& out, Format format, const std::vector<Record>& records, bool header,
                  bool jsonLines) {
  switch (format) {
    case Format::Table:
      for (const auto& l : TableLines(records, header)) out << l << '\n';
      break;
    case Format::Json:
      // One object per line with no enclosing array, each printed by PrintRecord.
      if (jsonLines) {
        for (const auto& r : records) PrintRecord(out, format, r);
        break;
      }
      out << "[\n";
      for (size_t k = 0; k < records.size(); ++k) {
        out << "  {";
        for (size_t i = 0; i < records[k].size(); ++i)
          out << (i ? ", " : "") << JsonQuote(records[k][i].name) << ": " << records[k][i].json;
        // Every object but the last is followed by a comma.
        out << (k + 1 < records.size() ? "},\n" : "}\n");
      }
      out << "]\n";
      break;
    case Format::Csv:
      if (header && !records.empty()) {
        for (size_t i = 0; i < records[0].size(); ++i) out << (i ? "," : "") << CsvQuote(records[0][i].name);
        out << '\n';
      }
      for (const auto& r : records) {
        for (size_t i = 0; i < r.size(); ++i) out << (i ? "," : "") << CsvQuote(r[i].text);
        out << '\n';
      }
      break;
  }
}

}  // namespace hostkit
