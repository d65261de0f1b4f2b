/*
 * Windows side of the driver loader: it finds the driver beside the running program, joins folders
 * with either slash, loads the library and resolves QelMain, freeing the library again when that
 * entry is missing.
 */
#include <windows.h>

#include <string>

#include "hostkit/library.h"

namespace hostkit {

const char* DriverFileName() { return "ZIRIZOD3.DLL"; }

std::string DefaultDriverPath() {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  // A length of MAX_PATH means the name was cut off, so the bare file name is used and left to the
  // system's search.
  if (n == 0 || n >= MAX_PATH) return DriverFileName();
  std::string path(exe, n);
  // Without a separator find_last_of gives npos, and npos + 1 is 0, which leaves the bare name.
  return path.substr(0, path.find_last_of("\\/") + 1) + DriverFileName();
}

std::string DriverPathIn(const std::string& folder) {
  if (folder.empty()) return DriverFileName();
  const char last = folder.back();
  return last == '/' || last == '\\' ? folder + DriverFileName() : folder + "\\" + DriverFileName();
}

void* LoadDriverLibrary(const std::string& path, QelMainFn& entry, std::string& error) {
  // With a folder in the name, TAVMEX.dll is looked up beside the driver.
  HMODULE module = path.find_first_of("\\/") == std::string::npos
                       ? LoadLibraryA(path.c_str())
                       : LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    error = "cannot load the driver '" + path + "' (Windows error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  entry = reinterpret_cast<QelMainFn>(reinterpret_cast<void*>(GetProcAddress(module, "QelMain")));
  if (entry == nullptr) {
    error = "'" + path + "' has no QelMain: it is not the driver";
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

void UnloadLibrary(void* handle) {
  if (handle != nullptr) FreeLibrary(static_cast<HMODULE>(handle));
}

}  // namespace hostkit
