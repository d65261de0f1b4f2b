// 16-bit words in the little-endian order of the wire and the host's buffers.
#pragma once

#include <cstdint>

namespace qel::pccc {

inline void PutWord(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

}  // namespace qel::pccc
