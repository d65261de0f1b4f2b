// The 16-byte header of every protected typed logical command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qel/abi.h"

namespace qel::pccc {

constexpr size_t kHeaderSize = 16;

// Header offsets.
enum : size_t {
  kDst = 0,
  kSrc = 1,
  kCmd = 2,
  kSts = 3,
  kTnsLow = 4,
  kTnsHigh = 5,
  kFnc = 6,
  kByteSize = 7,
  kFileEscape = 8,
  kFileNumber = 9,
  kFileType = 11,
  kElementEscape = 12,
  kElement = 13,
  kSubElement = 15,
};

uint8_t FileTypeCode(int32_t fileType);

// Writes offsets 0, 1, 3 and 8 to 15; CMD, TNS, FNC and byte size are the
// caller's.
void BuildCommandHeader(const ConnState& conn, const ItemRequest& request, uint8_t header[kHeaderSize]);

}  // namespace qel::pccc
