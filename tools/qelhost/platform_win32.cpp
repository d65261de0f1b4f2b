#include <windows.h>

#include <atomic>
#include <string>

#include "platform.h"

namespace qelhost {
namespace {
std::atomic<bool> gInterrupted{false};
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    gInterrupted = true;
    return TRUE;
  }
  return FALSE;
}
}  // namespace

std::string DefaultDriverPath() {
  char exe[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "ZIRIZOD3.DLL";
  std::string path(exe, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + "ZIRIZOD3.DLL";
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

void PrepareConsole() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

bool StdoutIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool Interrupted() { return gInterrupted; }

}  // namespace qelhost
