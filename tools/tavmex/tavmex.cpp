// Stand-in for the host application's library, for tests and tools.
//   TAVMEX_LOG            append each message to this file (else stderr)
//   TAVMEX_VERSION        the version the version query reports (default 800)
//   TAVMEX_MKCLIENT_FAIL  when set, TavMkClient fails
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#define TAVMEX_API extern "C" __declspec(dllexport)
#define TAVMEX_CALL __cdecl
#else
#define TAVMEX_API extern "C" __attribute__((visibility("default")))
#define TAVMEX_CALL
#endif

namespace {
constexpr uint32_t kDefaultVersion = 800;
uint32_t nextClient = 1;
}  // namespace

TAVMEX_API void TAVMEX_CALL err(int category, const char* fmt, ...) {
  char message[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  const char* path = std::getenv("TAVMEX_LOG");
  std::FILE* out = (path != nullptr && *path != '\0') ? std::fopen(path, "a") : nullptr;
  std::fprintf(out != nullptr ? out : stderr, "[%d] %s\n", category, message);
  if (out != nullptr) std::fclose(out);
}

TAVMEX_API uint16_t TAVMEX_CALL TavMkClient(const char* name, int32_t, int32_t, uint32_t* client) {
  if (std::getenv("TAVMEX_MKCLIENT_FAIL") != nullptr || name == nullptr || client == nullptr) return 1;
  *client = nextClient++;
  return 0;
}

TAVMEX_API int32_t TAVMEX_CALL TavGetTavmexVer(uint32_t, uint32_t* version, uint32_t* second) {
  const char* text = std::getenv("TAVMEX_VERSION");
  const uint32_t value =
      text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : kDefaultVersion;
  if (version != nullptr) *version = value;
  if (second != nullptr) *second = 0;
  return 0;
}

TAVMEX_API int32_t TAVMEX_CALL TavRmClient(uint32_t) { return 0; }
