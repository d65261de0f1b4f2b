// The live poll view on a terminal: a title, the table and a status line,
// cut to the terminal's width and, when the items do not fit its height,
// shown a page at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qelhost {

// `text` cut to at most `columns` characters as a terminal shows them
// (UTF-8 sequences count once and are never cut in half).
std::string FitWidth(const std::string& text, int columns);

// `text` broken at spaces into lines of at most `columns` characters, at
// most `maxLines` of them (the last one cut when the text is longer).
std::vector<std::string> WrapWidth(const std::string& text, int columns, int maxLines);

// The lines to draw: the title, the table's header line, as many of the
// table's rows as fit (when they do not all fit, page number `round`, counted
// from 1 and starting over after the last, and the status says which), the
// note (a failure in full, which the table's column cuts) wrapped onto up to
// three lines while at least one item still fits, then the status. At most
// `rows` lines, none wider than `columns`.
std::vector<std::string> FitView(const std::string& title, const std::vector<std::string>& table,
                                 const std::string& note, const std::string& status, int columns, int rows,
                                 uint64_t round);

// The escape sequences that draw `lines` from the top left corner of the
// screen, over what was there, and clear the rest of the screen.
std::string DrawAtTop(const std::vector<std::string>& lines);

}  // namespace qelhost
