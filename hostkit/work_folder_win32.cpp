#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "hostkit/work_folder.h"

namespace hostkit {

// Windows has no mkdtemp: CreateDirectory fails on a name that exists, so
// trying names until one is made gives the same guarantee.
std::string MakeUniqueFolder(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  const unsigned long seed = GetCurrentProcessId() * 2654435761ul ^ GetTickCount();
  for (unsigned long attempt = 0; attempt < 1000; ++attempt) {
    char ending[16];
    std::snprintf(ending, sizeof ending, ".%06lx", (seed + attempt * 7919ul) & 0xFFFFFFul);
    const std::string path = (base / (prefix + ending)).string();
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

}  // namespace hostkit
