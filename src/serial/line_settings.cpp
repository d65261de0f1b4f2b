// What follows from a connection's line settings alone: the DTR and RTS
// control its flags select, and the time characters take on the line.
#include "serial/port.h"

namespace qel::serial {

// The rows are tried in order: 0x8101 enables DTR because the enable bits are
// looked at before the handshake bit, and 0x3000 gives RTS handshake before
// toggle.
DtrControl DtrFromFlags(uint16_t controlFlags) {
  if (controlFlags & 0x0101u) return DtrControl::kEnable;
  if (controlFlags & 0x8000u) return DtrControl::kHandshake;
  return DtrControl::kDisable;
}

RtsControl RtsFromFlags(uint16_t controlFlags) {
  if (controlFlags & 0x0202u) return RtsControl::kEnable;
  if (controlFlags & 0x1000u) return RtsControl::kHandshake;
  if (controlFlags & 0x2000u) return RtsControl::kToggle;
  return RtsControl::kDisable;
}

uint32_t LineTimeMs(uint32_t count, uint16_t baudRate, uint16_t dataBits, uint16_t stopBits,
                    uint16_t parity) {
  if (baudRate == 0) return 0;
  const uint64_t bits =
      1u + (dataBits & 0xFFu) + ((parity & 0xFFu) != 0 ? 1u : 0u) + ((stopBits & 0xFFu) != 0 ? 2u : 1u);
  return static_cast<uint32_t>((count * bits * 1000u + baudRate - 1) / baudRate);
}

}  // namespace qel::serial
