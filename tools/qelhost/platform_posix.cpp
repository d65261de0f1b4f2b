#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

#include "platform.h"
#include "qel/version.h"

namespace qelhost {
namespace {
std::atomic<bool> gInterrupted{false};
void OnInterrupt(int) { gInterrupted = true; }
}  // namespace

std::string DefaultDriverPath() {
  // The driver built (or unpacked) beside this program; an installed qelhost
  // has none beside it and takes the installed library, by its SONAME.
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return QEL_DRIVER_SONAME;
  const std::string path(exe, static_cast<size_t>(n));
  const std::string beside = path.substr(0, path.rfind('/') + 1) + "libzirizod3.so";
  return access(beside.c_str(), F_OK) == 0 ? beside : QEL_DRIVER_SONAME;
}

void* LoadDriverLibrary(const std::string& path, QelMainFn& entry, std::string& error) {
  // A bare file name would make dlopen search the library path instead of
  // the folder the user meant; only the installed driver's SONAME is meant
  // for that search.
  std::string name = path.find('/') == std::string::npos && path != QEL_DRIVER_SONAME ? "./" + path : path;
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = "cannot load the driver '" + path + "': " + (why != nullptr ? why : "unknown error");
    return nullptr;
  }
  entry = reinterpret_cast<QelMainFn>(dlsym(handle, "QelMain"));
  if (entry == nullptr) {
    error = "'" + path + "' has no QelMain: it is not the driver";
    dlclose(handle);
    return nullptr;
  }
  return handle;
}

void UnloadLibrary(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

void PrepareConsole() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() { return gInterrupted; }

}  // namespace qelhost
