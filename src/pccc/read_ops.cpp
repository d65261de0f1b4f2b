// Operations 5 and 6: reads of words, floating-point values, timer, counter
// and control words, bits and strings.
#include <cstring>

#include "df1/exchange.h"
#include "pccc/attempts.h"
#include "pccc/item_checks.h"
#include "pccc/item_ops.h"
#include "pccc/words.h"

namespace qel::pccc {
namespace {

constexpr uint8_t kRead = 0xA2;

}  // namespace

int ReadBlockOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]) {
  const int32_t elementBytes = item.address.fileType == 'F' ? 4 : 2;
  const size_t n = static_cast<size_t>(elementBytes * item.count);  // checked to fit by the caller
  CompleteHeader(*conn, header, kRead, static_cast<uint8_t>(n));
  uint8_t request[kHeaderSize];
  std::memcpy(request, header, kHeaderSize);
  uint8_t data[kMaxDataBytes];
  const int result = df1::RunExchange(conn, request, kHeaderSize, data, n + 6);
  if (result != QEL_OK) return result;

  auto* out = static_cast<uint8_t*>(item.values);
  if (item.address.elementWidth == 32) {
    std::memcpy(out, data, n - n % 4);
  } else {
    // A multi-element timer, counter or control block asked for all three
    // words of each element; the host wants the one sub-element it named.
    const size_t stride = IsThreeWordFile(item.address.fileType) && item.count > 1 ? 6 : 2;
    for (size_t i = 0; i + 1 < n; i += stride, out += 2) PutWord(out, data[i] | data[i + 1] << 8);
  }
  return QEL_OK;
}

int ReadBitOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]) {
  CompleteHeader(*conn, header, kRead, 2);
  uint8_t request[kHeaderSize];
  std::memcpy(request, header, kHeaderSize);
  uint8_t data[2];
  const int result = df1::RunExchange(conn, request, kHeaderSize, data, 8);
  if (result != QEL_OK) return result;
  const unsigned word = data[0] | data[1] << 8;
  const uint8_t bit = static_cast<uint8_t>((word >> item.address.bit) & 1);
  PutWord(static_cast<uint8_t*>(item.values) + 2, bit);
  return QEL_OK;
}

int ReadStringOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]) {
  CompleteHeader(*conn, header, kRead, kStringReadBytes);
  uint8_t request[kStringReadRequestBytes];
  std::memcpy(request, header, kStringReadRequestBytes);
  uint8_t data[kStringReadBytes];
  const int result = df1::RunExchange(conn, request, kStringReadRequestBytes, data, kStringReadBytes + 6);
  if (result != QEL_OK) return result;

  // The length byte comes from the controller: more than the element can
  // hold is cut to what it holds, which is also what the host's 83 bytes take.
  size_t length = data[0];
  if (length > kStringMaxRead) length = kStringMaxRead;
  char text[kStringMaxRead + 1];
  // Each word carries its first character in the high byte.
  for (size_t j = 0; j < length; j += 2) {
    text[j] = static_cast<char>(data[3 + j]);
    text[j + 1] = static_cast<char>(data[2 + j]);
  }
  text[length] = '\0';
  std::memcpy(item.values, text, std::strlen(text) + 1);
  return QEL_OK;
}

int32_t ReadBlock(ConnState& conn, ItemRequest& item) {
  if (!IsUsableRequest(item)) return QEL_REFUSED;
  if (!CountFits(item.count, ReadElementBytes(item))) return QEL_REFUSED;

  uint8_t header[kHeaderSize] = {};
  BuildCommandHeader(conn, item, header);
  // Every attempt asks for the same words: three per timer, counter or
  // control element of a longer block. The count is changed in the host's
  // record, as hosts of this driver have always seen it.
  if (item.count > 1 && IsThreeWordFile(item.address.fileType)) item.count *= 3;
  return RunAttempts(&conn, item, header, ReadBlockOnce);
}

int32_t ReadValue(ConnState& conn, ItemRequest& item) {
  return RunSingleValue(conn, item, ReadBlock, ReadBitOnce, ReadStringOnce);
}

}  // namespace qel::pccc
