// Checks on the ItemRequest a host hands to the reads and writes. The address
// inside it was parsed by the driver once, but the host keeps and may alter
// the record, so nothing in it is trusted to size a buffer.
#pragma once

#include <cstdint>

#include "qel/abi.h"

namespace qel::pccc {

// The largest data part of a request or reply: the byte-size field is one byte.
constexpr int32_t kMaxDataBytes = 255;

bool IsThreeWordFile(int32_t fileType);  // timer, counter, control

// fileType is one of the letters the address parser produces, and
// elementWidth is the one that letter has (32 for F, 16 otherwise).
bool IsUsableItem(const ItemAddress& address);

// The item of a read or write has a value buffer and passes IsUsableItem.
bool IsUsableRequest(const ItemRequest& item);

// A single-value access that goes through the bit routines rather than the
// block ones: the item names a bit and is not a string.
inline bool IsBitAccess(const ItemRequest& item) {
  return item.address.bit != QEL_NO_BIT && item.dataType != QEL_TYPE_STRING;
}
inline bool IsBitInWord(int32_t bit) { return bit >= 0 && bit <= 15; }

// Bytes per element of a block read: 4 for F, 6 for a timer, counter or
// control block of more than one element (three words each), else 2.
int32_t ReadElementBytes(const ItemRequest& item);
// Bytes per element of a block write: 4 for F, else 2.
int32_t WriteElementBytes(const ItemRequest& item);

// True when count elements of elementBytes each fit the byte-size field.
// Compared by division so that no product can overflow.
inline bool CountFits(int32_t count, int32_t elementBytes) {
  return count >= 0 && count <= kMaxDataBytes / elementBytes;
}

}  // namespace qel::pccc
