/*
 * Predicates over the host's item record that gate every read and write: the accepted letters and
 * widths, and how many bytes one element takes.
 */
#include "pccc/item_checks.h"

namespace qel::pccc {

bool IsThreeWordFile(int32_t fileType) { return fileType == 'T' || fileType == 'C' || fileType == 'R'; }

bool IsUsableItem(const ItemAddress& address) {
  switch (address.fileType) {
    case 'F':
      return address.elementWidth == 32;
    case 'B':
    case 'C':
    case 'G':
    case 'I':
    case 'N':
    case 'O':
    case 'R':
    case 'S':
    case 'T':
      return address.elementWidth == 16;
    default:
      return false;
  }
}

bool IsUsableRequest(const ItemRequest& item) { return item.values != nullptr && IsUsableItem(item.address); }

int32_t ReadElementBytes(const ItemRequest& item) {
  if (item.address.fileType == 'F') return 4;
  // A single timer, counter or control element reads only its one named sub-element word.
  if (IsThreeWordFile(item.address.fileType) && item.count > 1) return 6;
  return 2;
}

int32_t WriteElementBytes(const ItemRequest& item) { return item.address.fileType == 'F' ? 4 : 2; }

}  // namespace qel::pccc
