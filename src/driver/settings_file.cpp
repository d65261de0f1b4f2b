#include "driver/settings_file.h"

#include <cstring>

namespace qel {

// Placeholder until the loader is built: the defaults of a missing file.
bool LoadStationSettings(int32_t, ConnState* conn) {
  std::memcpy(conn->checksumMode, "BCC", 4);
  conn->localStation = 8;
  return true;
}

}  // namespace qel
