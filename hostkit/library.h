// Loading the driver library by file name, the only way a host reaches it:
// dlopen on Linux, LoadLibrary on Windows.
#pragma once

#include <string>

#include "qel/abi.h"

namespace hostkit {

// The driver's file name on this system: libzirizod3.so or ZIRIZOD3.DLL.
const char* DriverFileName();

// The driver built beside the running program; on Linux, when there is none,
// the installed one, by its SONAME (libzirizod3.so.1) through the loader's search.
std::string DefaultDriverPath();

// The driver's file in `folder`.
std::string DriverPathIn(const std::string& folder);

// Loads the library at `path` and finds QelMain in it. On failure returns
// null and sets `error`. The library stays loaded until UnloadLibrary.
void* LoadDriverLibrary(const std::string& path, QelMainFn& entry, std::string& error);
void UnloadLibrary(void* handle);

}  // namespace hostkit
