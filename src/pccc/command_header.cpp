#include "pccc/command_header.h"

#include <cstring>

namespace qel::pccc {

// Placeholder until the header is built.
uint8_t FileTypeCode(int32_t) { return 0x89; }

void BuildCommandHeader(const ConnState&, const ItemRequest&, uint8_t header[kHeaderSize]) {
  std::memset(header, 0, kHeaderSize);
}

}  // namespace qel::pccc
