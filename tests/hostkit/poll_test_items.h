// Items and block checks for the poll planner and runner tests.
#pragma once

#include <cstdint>
#include <string>

#include "hostkit/poll_planner.h"

namespace hostkit::test {

// Packs the address with the element in the low 12 bits, the file in the next 12 and the
// sub-element from bit 24 up, so N7:3 gives 3 | 7 << 12 = 28675. The name is built from file type,
// file and element, then ".sub" if a sub-element is given, "/bit" if a bit is given, and an
// "@station:" prefix for any station other than 1.
inline PollItem Item(char fileType, uint32_t file, uint32_t element, uint32_t subElement = 0,
                     int32_t dataType = 0, int32_t bit = QEL_NO_BIT, int32_t station = 1) {
  PollItem item;
  item.address.station = station;
  item.address.fileType = fileType;
  item.address.location = element | file << 12 | subElement << 24;
  item.address.bit = bit;
  item.address.elementWidth = fileType == 'F' ? 32 : 16;
  // F files are always floats and G files always strings, whatever dataType is passed; other files
  // keep the passed type.
  item.dataType = fileType == 'F' ? QEL_TYPE_FLOAT : fileType == 'G' ? QEL_TYPE_STRING : dataType;
  item.name = std::string(1, fileType) + std::to_string(file) + ":" + std::to_string(element);
  if (subElement) item.name += "." + std::to_string(subElement);
  if (bit != QEL_NO_BIT) item.name += "/" + std::to_string(bit);
  if (station != 1) item.name = "@" + std::to_string(station) + ":" + item.name;
  return item;
}

inline PollItem Bit(char fileType, uint32_t file, uint32_t element, int32_t bit) {
  return Item(fileType, file, element, 0, QEL_TYPE_BIT, bit);
}

// A block check with the given largest counts, as a driver would report them.
inline BlockCheck LimitCheck(int32_t words, int32_t floats, int32_t threeWord) {
  // Only the file type and the count decide; the start element and the data type are ignored.
  // Every G block is refused, whatever its count.
  return [=](const ItemAddress& start, int32_t, int32_t count) {
    switch (start.fileType) {
      case 'F':
        return count <= floats;
      case 'T':
      case 'C':
      case 'R':
        return count <= threeWord;
      case 'G':
        return false;
      default:
        return count <= words;
    }
  };
}

// Takes back the element that Item packed into the low 12 bits.
inline uint32_t ElementOf(const ItemAddress& a) { return a.location & 0xFFF; }

}  // namespace hostkit::test
