#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "hostkit/library.h"

namespace hostkit {

const char* DriverFileName() { return "libzirizod3.so"; }

std::string DefaultDriverPath() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return DriverFileName();
  std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + DriverFileName();
}

std::string DriverPathIn(const std::string& folder) {
  if (folder.empty()) return DriverFileName();
  return folder.back() == '/' ? folder + DriverFileName() : folder + "/" + DriverFileName();
}

void* LoadDriverLibrary(const std::string& path, QelMainFn& entry, std::string& error) {
  // A bare file name would make dlopen search the library path instead of
  // the folder the user meant.
  std::string name = path.find('/') == std::string::npos ? "./" + path : path;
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

}  // namespace hostkit
