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

}  // namespace qel::serial
