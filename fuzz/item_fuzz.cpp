// Reads and writes (operations 5, 6, 7, 10) through QelMain with an
// ItemRequest whose every field the host may have altered, against arbitrary
// controller bytes through the in-memory port. The host's value buffer is
// allocated at exactly the size its layout gives, so ASan sees any byte
// written or read beyond it; every result is 0, 1 or 2, at most five attempts
// are made, and a string read leaves a terminated string within 83 bytes.
//
// Input: byte 0 the operation, 1 the file type, 2-3 the count, 4 the bit,
// 5 the data type, 6 the element width, 7 flags (bit 0: CRC), 8-11 the
// location, 12 the station, 13 the length of a string to write; the rest is
// what the controller sends.
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/entry.h"
#include "memory_port.h"

extern "C" int nanosleep(const struct timespec*, struct timespec*) { return 0; }

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The value buffer's size as the host lays it out for this request.
size_t BufferSize(int32_t opcode, const ItemRequest& item, size_t stringLength) {
  const char type = static_cast<char>(item.address.fileType);
  const bool single = opcode == QEL_OP_READ_VALUE || opcode == QEL_OP_WRITE_VALUE;
  if (single) {
    if (item.dataType == QEL_TYPE_STRING) return opcode == QEL_OP_READ_VALUE ? 83 : stringLength + 1;
    return 4;  // two 16-bit slots, or one 32-bit value
  }
  if (item.count <= 0) return 0;
  return static_cast<size_t>(item.count) * (type == 'F' ? 4 : 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 14) return 0;
  static constexpr int32_t kOps[] = {QEL_OP_READ_VALUE, QEL_OP_READ_BLOCK, QEL_OP_WRITE_VALUE,
                                     QEL_OP_WRITE_BLOCK};
  static constexpr char kTypes[] = "BCFGINORSTPX";
  const int32_t opcode = kOps[data[0] % 4];
  ItemRequest item{};
  item.reserved0 = item.reserved1 = item.reserved2 = 0x5A5A5A5A;
  item.address.fileType = kTypes[data[1] % (sizeof kTypes)];  // the NUL too
  item.count = static_cast<int16_t>(data[2] | data[3] << 8) % 400;
  item.address.bit = data[4] < 0xF0 ? data[4] % 16 : (data[4] == 0xFF ? QEL_NO_BIT : data[4]);
  item.dataType = data[5] % 9;
  item.address.elementWidth = data[6] % 3 == 0 ? 16 : (data[6] % 3 == 1 ? 32 : data[6]);
  const bool crc = data[7] & 1;
  std::memcpy(&item.address.location, data + 8, 4);
  item.address.station = data[12];
  const size_t stringLength = data[13] % 120;

  const size_t bufferSize = BufferSize(opcode, item, stringLength);
  if (bufferSize > 4096) return 0;
  std::unique_ptr<uint8_t[]> values(new uint8_t[bufferSize]);
  std::memset(values.get(), 'A', bufferSize);
  if (item.dataType == QEL_TYPE_STRING && opcode == QEL_OP_WRITE_VALUE) values[stringLength] = 0;
  item.values = values.get();

  ConnState conn{};
  conn.port = fuzzport::Handle();
  conn.localStation = 3;
  conn.transaction = static_cast<uint16_t>(data[2] << 8 | data[12]);
  std::memcpy(conn.checksumMode, crc ? "CRC" : "BCC", 4);
  const uint16_t before = conn.transaction;

  fuzzport::Load(data + 14, size - 14);
  QelRequest request{&conn, opcode, 0, 0, &item};
  const int32_t result = qel::Dispatch(&request);
  Check(result == QEL_OK || result == QEL_REFUSED || result == QEL_COMM_FAILURE);
  Check(static_cast<uint16_t>(conn.transaction - before) <= 5);
  Check(item.reserved0 == 0x5A5A5A5A && item.reserved1 == 0x5A5A5A5A && item.reserved2 == 0x5A5A5A5A);
  if (result == QEL_OK && opcode == QEL_OP_READ_VALUE && item.dataType == QEL_TYPE_STRING) {
    Check(std::memchr(values.get(), 0, 83) != nullptr);
  }
  return 0;
}
