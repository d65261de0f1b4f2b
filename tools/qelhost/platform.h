// What differs between Linux and Windows for the host: loading the driver
// library, the console, Ctrl-C, the embedded simulator.
#pragma once

#include <string>

#include "qel/abi.h"

namespace qelhost {

// The driver built beside this program: libzirizod3.so or ZIRIZOD3.DLL.
std::string DefaultDriverPath();

// Loads the library at `path` and finds QelMain in it. On failure returns
// null and sets `error`. The library stays loaded until UnloadLibrary.
void* LoadDriverLibrary(const std::string& path, QelMainFn& entry, std::string& error);
void UnloadLibrary(void* handle);

// Console set-up: UTF-8 output and escape sequences on Windows consoles.
void PrepareConsole();
bool StdoutIsTerminal();

// Ctrl-C sets a flag instead of killing the process, so a poll can end
// cleanly and print its counts.
void CatchInterrupt();
bool Interrupted();

}  // namespace qelhost
