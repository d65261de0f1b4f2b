// The host application's library (TAVMEX.dll on Windows, libtavmex.so on
// Linux). Windows imports it at load time; Linux looks it up once, on first
// use, and falls back to stderr and version 0 when no host library is found.
#pragma once

#include <cstdint>

namespace qel {

constexpr int kLogCategory = 32;

struct HostLibrary {
  void (*err)(int category, const char* fmt, ...);
  uint16_t (*mkClient)(const char* name, int32_t flag1, int32_t flag2, uint32_t* client);
  int32_t (*getVersion)(uint32_t client, uint32_t* version, uint32_t* second);
  int32_t (*rmClient)(uint32_t client);
};

// The platform backend (hostlib_posix.cpp / hostlib_win32.cpp).
const HostLibrary& Host();

// The version query: TavMkClient; only if it returned 0, TavGetTavmexVer then
// TavRmClient. Gives the low 16 bits of the version, 0 when no client was made.
uint16_t QueryHostVersion(const char* clientName);

}  // namespace qel

// Logs one message through the host's err with category 32.
#define QEL_LOG(...) (::qel::Host().err(::qel::kLogCategory, __VA_ARGS__))
