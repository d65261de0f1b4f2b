// Address texts from the host, through operations 3 and 4: any text gives 0
// or 1, and an accepted address keeps every field within its range.
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/entry.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The location packs element in bits 0-11, file in bits 12-23 and sub-element above bit 24; for
// example 0x01007005 gives element 5, file 7, sub 1, which only T, C or R may carry.
void CheckAccepted(const ItemAddress& a, int32_t dataType, bool parseOnly) {
  Check(a.station >= 0 && a.station <= 31);
  Check(std::strchr("BCFGINORST", a.fileType) != nullptr && a.fileType != 0);
  Check(a.elementWidth == (a.fileType == 'F' ? 32 : 16));
  const uint32_t element = a.location & 0xFFF, file = (a.location >> 12) & 0xFFF, sub = a.location >> 24;
  Check(element <= 999 && file <= 999);
  Check(sub <= (std::strchr("TCR", a.fileType) != nullptr ? 2u : 0u));
  // A bit number is set only when operation 3 parses with the bit data type; otherwise it stays
  // QEL_NO_BIT.
  if (parseOnly || dataType != QEL_TYPE_BIT) {
    Check(a.bit == QEL_NO_BIT);
  } else {
    Check(a.bit >= 0 && a.bit <= 15);
    Check(a.fileType != 'F' && a.fileType != 'G');
  }
  if (!parseOnly && a.fileType == 'F') Check(dataType == QEL_TYPE_FLOAT || dataType == QEL_TYPE_BIT);
  if (!parseOnly && a.fileType == 'G') Check(dataType == QEL_TYPE_STRING);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t dataTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1};
  // Nine data types plus -1, so values outside the known types reach the driver too.
  const int32_t dataType = dataTypes[data[0] % 10];
  // A signed byte times three spans -384 to 381, so negative and zero counts are tried.
  const int32_t count = static_cast<int8_t>(data[1]) * 3;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);  // up to the first NUL

  for (int32_t opcode : {QEL_OP_PARSE, QEL_OP_CHECK_BLOCK}) {
    ParseRequest params{text.c_str(), 0x5A5A5A5A, dataType, count, {}};
    // Filled with 0xEE rather than zeros, so the checks judge only what Dispatch writes into the
    // address.
    std::memset(&params.address, 0xEE, sizeof params.address);
    QelRequest request{nullptr, opcode, 0, 0, &params};
    const int32_t result = qel::Dispatch(&request);
    Check(result == QEL_OK || result == QEL_REFUSED);
    // Only the address may change; the caller's other fields must come back as they went in.
    Check(params.reserved == 0x5A5A5A5A && params.dataType == dataType && params.count == count);
    if (result == QEL_OK) CheckAccepted(params.address, dataType, opcode == QEL_OP_CHECK_BLOCK);
  }
  return 0;
}
