/*
 * Gives the Windows tests three helpers: the driver's QelMain entry from a library loaded once per
 * process, an environment lookup that turns unset into "", and a per-process temporary working
 * folder that the test changes into.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace wintest {

QelMainFn LoadDriver() {
  // The static means the library is loaded only once; if that load failed, every later call
  // reports the failure again.
  static HMODULE module = LoadLibraryA("ZIRIZOD3.DLL");
  if (module == nullptr) {
    ADD_FAILURE() << "cannot load ZIRIZOD3.DLL, error " << GetLastError();
    return nullptr;
  }
  auto fn = reinterpret_cast<QelMainFn>(reinterpret_cast<void*>(GetProcAddress(module, "QelMain")));
  if (fn == nullptr) ADD_FAILURE() << "ZIRIZOD3.DLL exports no QelMain";
  return fn;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string EnterTempDir(const char* name) {
  char base[MAX_PATH];
  GetTempPathA(MAX_PATH, base);
  std::string dir = std::string(base) + "qeltest_" + name + "_" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(dir.c_str(), nullptr);
  SetCurrentDirectoryA(dir.c_str());
  return dir;
}

}  // namespace wintest
