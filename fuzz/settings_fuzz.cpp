// Settings files of any content: the load keeps the station within 0 to 63,
// the check mode "BCC" or "CRC", and touches nothing else of the record.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/settings_file.h"

namespace {
char dir[4096];

void Check(bool condition) {
  if (!condition) std::abort();
}

void RemoveDir() {
  std::remove("qelDA307.int");
  rmdir(dir);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Messages go to the stand-in host library, which drops them here.
  setenv("TAVMEX_LOG", "/dev/null", 1);
  const char* tmp = std::getenv("TMPDIR");
  std::snprintf(dir, sizeof dir, "%s/qel_settings_fuzz_XXXXXX", tmp != nullptr ? tmp : "/tmp");
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen("qelDA307.int", "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  ConnState conn;
  std::memset(&conn, 0x77, sizeof conn);
  conn.localStation = 40;
  ConnState before = conn;
  const bool ok = qel::LoadStationSettings(7, &conn);
  Check(conn.localStation <= 63);
  Check(std::memcmp(conn.checksumMode, "BCC", 4) == 0 || std::memcmp(conn.checksumMode, "CRC", 4) == 0);
  // Only the station and the check mode may change.
  before.localStation = conn.localStation;
  std::memcpy(before.checksumMode, conn.checksumMode, 4);
  Check(std::memcmp(&before, &conn, sizeof conn) == 0);
  (void)ok;
  return 0;
}
