// What differs between Linux and Windows for qelhost itself: the console
// and Ctrl-C. Loading the driver is the host kit's.
#pragma once

namespace qelhost {

// Console set-up: UTF-8 output and escape sequences on Windows consoles.
void PrepareConsole();
bool StdoutIsTerminal();

// Ctrl-C sets a flag instead of killing the process, so a poll can end
// cleanly and print its counts.
void CatchInterrupt();
bool Interrupted();

}  // namespace qelhost
