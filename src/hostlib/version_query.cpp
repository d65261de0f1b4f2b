/*
 * Creates a host client only to read the version and then removes it; any nonzero result from
 * client creation yields 0.
 */
#include "hostlib/host_library.h"

namespace qel {

uint16_t QueryHostVersion(const char* clientName) {
  const HostLibrary& host = Host();
  uint32_t client = 0;
  if (host.mkClient(clientName, 1, 0, &client) != 0) return 0;
  uint32_t version = 0;
  uint32_t second = 0;
  host.getVersion(client, &version, &second);
  host.rmClient(client);
  return static_cast<uint16_t>(version & 0xFFFFu);
}

}  // namespace qel
