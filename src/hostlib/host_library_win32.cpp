// Windows: TAVMEX.dll is imported at load time through an import library
// made from tools/tavmex/tavmex.def.
#include "hostlib/host_library.h"

extern "C" {
__declspec(dllimport) void __cdecl err(int category, const char* fmt, ...);
__declspec(dllimport) uint16_t
    __cdecl TavMkClient(const char* name, int32_t flag1, int32_t flag2, uint32_t* client);
__declspec(dllimport) int32_t __cdecl TavGetTavmexVer(uint32_t client, uint32_t* version, uint32_t* second);
__declspec(dllimport) int32_t __cdecl TavRmClient(uint32_t client);
}

namespace qel {

const HostLibrary& Host() {
  static const HostLibrary lib{&err, &TavMkClient, &TavGetTavmexVer, &TavRmClient};
  return lib;
}

}  // namespace qel
