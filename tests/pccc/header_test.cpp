#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "pccc/command_header.h"

using namespace qel::pccc;

namespace {

using Header = std::array<uint8_t, kHeaderSize>;

constexpr uint32_t Location(uint32_t file, uint32_t element, uint32_t subElement = 0) {
  return element | file << 12 | subElement << 24;
}

// Bytes the caller owns (CMD, TNS, FNC, byte size) are primed with 0xEE so a
// header that touches them shows.
Header Build(int32_t station, uint16_t localStation, char fileType, uint32_t location, int32_t dataType) {
  ConnState conn{};
  conn.localStation = localStation;
  ItemRequest request{};
  request.address = {station, fileType, location, QEL_NO_BIT, fileType == 'F' ? 32 : 16};
  request.dataType = dataType;
  Header header;
  header.fill(0xEE);
  BuildCommandHeader(conn, request, header.data());
  return header;
}

struct HeaderCase {
  const char* name;
  int32_t station;
  uint16_t localStation;
  char fileType;
  uint32_t location;
  int32_t dataType;
  Header expected;
};

const HeaderCase kCases[] = {
    {"integer",
     1,
     0,
     'N',
     Location(7, 12),
     0,
     {0x01, 0x00, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x07, 0x00, 0x89, 0xFF, 0x0C, 0x00, 0x00}},
    {"timer accumulator",
     2,
     5,
     'T',
     Location(4, 2, 1),
     0,
     {0x02, 0x05, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x04, 0x00, 0x86, 0xFF, 0x02, 0x00, 0x01}},
    {"timer bit uses the control word",
     2,
     5,
     'T',
     Location(4, 2, 1),
     QEL_TYPE_BIT,
     {0x02, 0x05, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x04, 0x00, 0x86, 0xFF, 0x02, 0x00, 0x00}},
    {"counter preset",
     3,
     0,
     'C',
     Location(5, 0, 2),
     0,
     {0x03, 0x00, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x05, 0x00, 0x87, 0xFF, 0x00, 0x00, 0x02}},
    {"control position",
     3,
     0,
     'R',
     Location(6, 1, 2),
     QEL_TYPE_STRING,
     {0x03, 0x00, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x06, 0x00, 0x88, 0xFF, 0x01, 0x00, 0x02}},
    {"string",
     1,
     0,
     'G',
     Location(9, 3),
     QEL_TYPE_STRING,
     {0x01, 0x00, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x09, 0x00, 0x8D, 0xFF, 0x03, 0x00, 0x00}},
    {"wide numbers",
     31,
     0x1234,
     'F',
     Location(300, 999),
     QEL_TYPE_FLOAT,
     {0x1F, 0x34, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x2C, 0x01, 0x8A, 0xFF, 0xE7, 0x03, 0x00}},
    // Only T, C, R and P carry a sub-element; a stray one elsewhere is ignored.
    {"stray sub-element on an integer",
     1,
     0,
     'N',
     Location(7, 12, 2),
     0,
     {0x01, 0x00, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x07, 0x00, 0x89, 0xFF, 0x0C, 0x00, 0x00}},
    {"P keeps its sub-element for a bit",
     1,
     0,
     'P',
     Location(2, 3, 1),
     QEL_TYPE_BIT,
     {0x01, 0x00, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x02, 0x00, 0x89, 0xFF, 0x03, 0x00, 0x01}},
    {"highest station byte only",
     0x1FF,
     0x01FE,
     'B',
     Location(3, 5),
     QEL_TYPE_BIT,
     {0xFF, 0xFE, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x03, 0x00, 0x85, 0xFF, 0x05, 0x00, 0x00}},
    {"unknown letter gets zeroed address fields",
     1,
     0,
     'X',
     Location(7, 12, 1),
     0,
     {0x01, 0x00, 0xEE, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xFF, 0x00, 0x00, 0x89, 0xFF, 0x00, 0x00, 0x00}},
};

}  // namespace

TEST(CommandHeader, BytesForEachKindOfAddress) {
  for (const HeaderCase& c : kCases) {
    EXPECT_EQ(Build(c.station, c.localStation, c.fileType, c.location, c.dataType), c.expected) << c.name;
  }
}

TEST(CommandHeader, FileTypeCodes) {
  const std::vector<std::pair<int32_t, uint8_t>> codes = {
      {'O', 0x82}, {'I', 0x83}, {'S', 0x84}, {'B', 0x85}, {'T', 0x86}, {'C', 0x87}, {'R', 0x88},
      {'N', 0x89}, {'F', 0x8A}, {'G', 0x8D}, {'P', 0x89}, {'n', 0x89}, {0, 0x89},   {0x14E, 0x89}};
  for (const auto& [letter, code] : codes) EXPECT_EQ(FileTypeCode(letter), code) << "letter " << letter;
}
