#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "hostkit/library.h"
#include "qel/version.h"

namespace hostkit {

const char* DriverFileName() { return "libzirizod3.so"; }

std::string DefaultDriverPath() {
  // The driver built (or unpacked) beside this program; an installed program
  // has none beside it and takes the installed library, by its SONAME.
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return QEL_DRIVER_SONAME;
  const std::string path(exe, static_cast<size_t>(n));
  const std::string beside = path.substr(0, path.rfind('/') + 1) + DriverFileName();
  return access(beside.c_str(), F_OK) == 0 ? beside : QEL_DRIVER_SONAME;
}

std::string DriverPathIn(const std::string& folder) {
  if (folder.empty()) return DriverFileName();
  return folder.back() == '/' ? folder + DriverFileName() : folder + "/" + DriverFileName();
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

}  // namespace hostkit
