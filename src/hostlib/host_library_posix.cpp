// Linux: the host library is found through the normal loader search
// (LD_LIBRARY_PATH, then the RUNPATH of this object) and its functions are
// looked up by name. The driver never links a symbol called err: glibc's
// err(3) would win and exit the host process.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hostlib/host_library.h"

namespace qel {
namespace {

void StderrErr(int /*category*/, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fputc('\n', stderr);
}

uint16_t NoClient(const char*, int32_t, int32_t, uint32_t*) { return 1; }
int32_t NoVersion(uint32_t, uint32_t* version, uint32_t*) {
  *version = 0;
  return 1;
}
int32_t NoRemove(uint32_t) { return 1; }

template <typename Fn>
Fn Lookup(void* handle, const char* name, Fn fallback) {
  if (handle == nullptr) return fallback;
  void* symbol = dlsym(handle, name);
  return symbol != nullptr ? reinterpret_cast<Fn>(symbol) : fallback;
}

constexpr char kLibraryName[] = "libtavmex.so";

void* OpenHostLibrary() {
  if (void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL)) return handle;
  // A sanitizer's dlopen interceptor searches as if called from the sanitizer
  // runtime, so this object's RUNPATH ($ORIGIN) is not consulted: look in this
  // object's folder explicitly.
  Dl_info info;
  link_map* self = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&OpenHostLibrary), &info, reinterpret_cast<void**>(&self),
              RTLD_DL_LINKMAP) == 0 ||
      self == nullptr) {
    return nullptr;
  }
  char path[PATH_MAX + sizeof kLibraryName + 1];
  if (dlinfo(self, RTLD_DI_ORIGIN, path) != 0) return nullptr;
  const size_t length = std::strlen(path);
  if (length + 1 + sizeof kLibraryName > sizeof path) return nullptr;
  path[length] = '/';
  std::memcpy(path + length + 1, kLibraryName, sizeof kLibraryName);
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

HostLibrary Load() {
  void* handle = OpenHostLibrary();
  HostLibrary lib{};
  lib.err = Lookup(handle, "err", &StderrErr);
  lib.mkClient = Lookup(handle, "TavMkClient", &NoClient);
  lib.getVersion = Lookup(handle, "TavGetTavmexVer", &NoVersion);
  lib.rmClient = Lookup(handle, "TavRmClient", &NoRemove);
  // A library that lacks the client calls cannot answer the version query.
  if (lib.mkClient == &NoClient || lib.getVersion == &NoVersion || lib.rmClient == &NoRemove) {
    lib.mkClient = &NoClient;
  }
  return lib;
}

}  // namespace

const HostLibrary& Host() {
  // A function-local static: looked up once, on first use, thread-safely;
  // loading the driver runs no code of its own.
  static const HostLibrary lib = Load();
  return lib;
}

}  // namespace qel
