// Helpers shared by the Windows test programs.
#pragma once

#include <windows.h>

#include <string>

#include "qel/abi.h"

namespace wintest {

// Loads ZIRIZOD3.DLL by name (from beside the test program, as a host would)
// and gives its QelMain; fails the test when either is missing.
QelMainFn LoadDriver();

// The environment variable, or "" when unset.
std::string Env(const char* name);

// A fresh, empty working folder for this test (settings files are looked up
// in the current folder); the process changes into it.
std::string EnterTempDir(const char* name);

}  // namespace wintest
