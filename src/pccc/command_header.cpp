/*
 * Fills the address part of the 16-byte command header from the item's parsed address: destination
 * and source stations, the file-type code, and the file number, element and sub-element unpacked
 * from address.location, with 0xFF escapes before the file and element fields. The command,
 * transaction, function and byte-size bytes are left for CompleteHeader, which runs on each
 * attempt.
 */
#include "pccc/command_header.h"

#include <cstring>

#include "pccc/item_checks.h"
#include "pccc/words.h"

namespace qel::pccc {
namespace {

bool HasAddressFields(int32_t fileType) {
  switch (fileType) {
    case 'B':
    case 'C':
    case 'F':
    case 'G':
    case 'I':
    case 'N':
    case 'O':
    case 'P':
    case 'R':
    case 'S':
    case 'T':
      return true;
    default:
      return false;
  }
}

}  // namespace

uint8_t FileTypeCode(int32_t fileType) {
  switch (fileType) {
    case 'O':
      return 0x82;
    case 'I':
      return 0x83;
    case 'S':
      return 0x84;
    case 'B':
      return 0x85;
    case 'T':
      return 0x86;
    case 'C':
      return 0x87;
    case 'R':
      return 0x88;
    case 'N':
      return 0x89;
    case 'F':
      return 0x8A;
    case 'G':
      return 0x8D;
    default:
      // Any other letter falls back to the N code.
      return 0x89;
  }
}

void BuildCommandHeader(const ConnState& conn, const ItemRequest& request, uint8_t header[kHeaderSize]) {
  const ItemAddress& address = request.address;
  header[kDst] = static_cast<uint8_t>(address.station & 0xFF);
  header[kSrc] = static_cast<uint8_t>(conn.localStation & 0xFF);
  header[kSts] = 0;
  header[kFileEscape] = 0xFF;
  header[kFileType] = FileTypeCode(address.fileType);
  header[kElementEscape] = 0xFF;

  // A letter without address fields gets zeros rather than stale bytes; the
  // operations refuse such items before they send anything.
  if (!HasAddressFields(address.fileType)) {
    std::memset(header + kFileNumber, 0, 2);
    std::memset(header + kElement, 0, 3);
    return;
  }
  // Example: location 28684 writes file word 7 at offsets 9 and 10 and element word 12 at offsets
  // 13 and 14; the byte at 15 is set below.
  PutWord(header + kFileNumber, (address.location >> 12) & 0xFFF);
  PutWord(header + kElement, address.location & 0xFFF);
  const uint8_t subElement = static_cast<uint8_t>(address.location >> 24);
  if (address.fileType == 'P') {
    header[kSubElement] = subElement;
  } else if (IsThreeWordFile(address.fileType)) {
    // A bit of a timer, counter or control always lies in its control word.
    header[kSubElement] = request.dataType == QEL_TYPE_BIT ? 0 : subElement;
  } else {
    header[kSubElement] = 0;
  }
}

}  // namespace qel::pccc
