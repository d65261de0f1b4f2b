#include "poll_view.h"

#include <algorithm>

namespace qelhost {

std::string FitWidth(const std::string& text, int columns) {
  int shown = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continues the character before
    if (shown == columns) return text.substr(0, i);
    ++shown;
  }
  return text;
}

namespace {

int Width(const std::string& text) {
  int n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

constexpr int kNoteLines = 3;

}  // namespace

std::vector<std::string> WrapWidth(const std::string& text, int columns, int maxLines) {
  columns = std::max(columns, 1);
  std::vector<std::string> lines;
  std::string line;
  size_t at = 0;
  while (at < text.size() && static_cast<int>(lines.size()) < maxLines) {
    const size_t space = text.find(' ', at);
    const std::string word = text.substr(at, space == std::string::npos ? std::string::npos : space - at);
    at = space == std::string::npos ? text.size() : space + 1;
    const std::string joined = line.empty() ? word : line + " " + word;
    if (Width(joined) <= columns) {
      line = joined;
      continue;
    }
    if (!line.empty()) lines.push_back(line);
    line = word;
    // A word wider than the line is cut where the line ends.
    while (Width(line) > columns && static_cast<int>(lines.size()) < maxLines) {
      const std::string head = FitWidth(line, columns);
      lines.push_back(head);
      line = line.substr(head.size());
    }
  }
  if (!line.empty() && static_cast<int>(lines.size()) < maxLines) lines.push_back(line);
  if (at < text.size() && !lines.empty()) lines.back() = FitWidth(lines.back(), columns);
  return lines;
}

std::vector<std::string> FitView(const std::string& title, const std::vector<std::string>& table,
                                 const std::string& note, const std::string& status, int columns, int rows,
                                 uint64_t round) {
  columns = std::max(columns, 1);
  rows = std::max(rows, 1);
  std::vector<std::string> lines;
  auto add = [&](const std::string& line) {
    if (static_cast<int>(lines.size()) < rows) lines.push_back(FitWidth(line, columns));
  };
  const size_t header = table.empty() ? 0 : 1;
  const size_t items = table.size() - header;
  // Title, table header and status take three rows, the note what it needs
  // while an item still fits; the rest hold items.
  const int fixed = 2 + static_cast<int>(header);
  std::vector<std::string> noteLines = WrapWidth(note, columns, kNoteLines);
  while (!noteLines.empty() && rows - fixed - static_cast<int>(noteLines.size()) < 1) noteLines.pop_back();
  const int room = rows - fixed - static_cast<int>(noteLines.size());
  std::string shownStatus = status;
  size_t first = 0, last = items;
  if (room < 1) {
    // Too small for any item: the status alone says what is going on.
    lines.push_back(FitWidth(status, columns));
    return lines;
  }
  if (static_cast<int>(items) > room) {
    const size_t perPage = static_cast<size_t>(room);
    const size_t pages = (items + perPage - 1) / perPage;
    const size_t page = static_cast<size_t>((round == 0 ? 0 : round - 1) % pages);
    first = page * perPage;
    last = std::min(items, first + perPage);
    shownStatus = "items " + std::to_string(first + 1) + "-" + std::to_string(last) + " of " +
                  std::to_string(items) + "  " + status;
  }
  add(title);
  if (header) add(table[0]);
  for (size_t i = first; i < last; ++i) add(table[header + i]);
  for (const auto& line : noteLines) add(line);
  add(shownStatus);
  return lines;
}

std::string DrawAtTop(const std::vector<std::string>& lines) {
  std::string out = "\x1b[H";
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += "\x1b[K";
    // No line feed after the last line: on the bottom row it would scroll
    // the title off the screen.
    if (i + 1 < lines.size()) out += "\r\n";
  }
  return out + "\x1b[J";
}

}  // namespace qelhost
