// What differs between Linux and Windows for qelhost itself: the console,
// its size, and Ctrl-C. Loading the driver is the host kit's.
#pragma once

#include <string>

namespace qelhost {

// Console set-up: UTF-8 output and escape sequences on Windows consoles.
void PrepareConsole();
bool StdoutIsTerminal();
bool StdinIsTerminal();

// The terminal's columns and rows; false when stdout is not a terminal or
// it does not tell.
bool TerminalSize(int& columns, int& rows);
// Whether the window changed size since the last call (SIGWINCH on Linux; on
// Windows the size is simply asked again each time).
bool TerminalResized();

// Whether the device of a port name (ttyUSB0, /dev/ttyUSB0, COM5) has gone,
// as a USB adapter's does when it is pulled out.
bool PortGone(const std::string& port);

// Ctrl-C: the first one sets a flag, so that a command finishes the
// transaction in progress, starts no other, and ends with exit code 130; a
// second one ends the program at once (exit code 130).
void CatchInterrupt();
bool Interrupted();

}  // namespace qelhost
