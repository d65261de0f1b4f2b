// Operations 7 and 10: writes of words, floating-point values, bits and
// strings. The host's value buffer is only read.
#include <cstring>

#include "df1/exchange.h"
#include "pccc/attempts.h"
#include "pccc/item_checks.h"
#include "pccc/item_ops.h"
#include "pccc/words.h"

namespace qel::pccc {
namespace {

constexpr uint8_t kWrite = 0xAA;
constexpr uint8_t kMaskedWrite = 0xAB;
constexpr size_t kWriteReplyBytes = 6;

int Exchange(ConnState* conn, const uint8_t* request, size_t n) {
  uint8_t none[1];
  return df1::RunExchange(conn, request, n, none, kWriteReplyBytes);
}

}  // namespace

int WriteBlockOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]) {
  const size_t n = static_cast<size_t>(WriteElementBytes(item) * item.count);  // checked to fit by the caller
  CompleteHeader(*conn, header, kWrite, static_cast<uint8_t>(n));
  uint8_t request[kHeaderSize + kMaxDataBytes];
  std::memcpy(request, header, kHeaderSize);
  // Words and floating-point values travel in the host's own byte order.
  std::memcpy(request + kHeaderSize, item.values, n);
  return Exchange(conn, request, kHeaderSize + n);
}

int WriteBitOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]) {
  CompleteHeader(*conn, header, kMaskedWrite, 2);
  uint8_t request[kHeaderSize + 4];
  std::memcpy(request, header, kHeaderSize);
  uint8_t slot[2];
  std::memcpy(slot, static_cast<const uint8_t*>(item.values) + 2, 2);
  PutWord(request + kHeaderSize, 1u << item.address.bit);
  PutWord(request + kHeaderSize + 2, (slot[0] | slot[1]) != 0 ? 0xFFFF : 0x0000);
  return Exchange(conn, request, sizeof request);
}

int WriteStringOnce(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize]) {
  const auto* text = static_cast<const uint8_t*>(item.values);
  size_t length = 0;
  while (length < kStringMaxWrite && text[length] != 0) ++length;
  const size_t padded = length + length % 2;

  CompleteHeader(*conn, header, kMaskedWrite, static_cast<uint8_t>(padded + 2));
  uint8_t request[kHeaderSize + 4 + kStringMaxWrite];
  std::memcpy(request, header, kHeaderSize);
  PutWord(request + kHeaderSize, 0xFFFF);
  PutWord(request + kHeaderSize + 2, static_cast<uint32_t>(length));
  // Each word carries its first character in the high byte; an odd length
  // pads the last word with the terminating NUL.
  uint8_t* chars = request + kHeaderSize + 4;
  for (size_t j = 0; j < padded; j += 2) {
    chars[j] = j + 1 < length ? text[j + 1] : 0;
    chars[j + 1] = text[j];
  }
  return Exchange(conn, request, kHeaderSize + 4 + padded);
}

int32_t WriteBlock(ConnState& conn, ItemRequest& item) {
  if (!IsUsableRequest(item)) return QEL_REFUSED;
  // A block of these elements would cover three words (or a whole string)
  // per element, which the byte size here does not count: only single
  // elements are written.
  const int32_t fileType = item.address.fileType;
  if (item.count > 1 && (IsThreeWordFile(fileType) || fileType == 'G')) return QEL_REFUSED;
  if (!CountFits(item.count, WriteElementBytes(item))) return QEL_REFUSED;

  uint8_t header[kHeaderSize] = {};
  BuildCommandHeader(conn, item, header);
  return RunAttempts(&conn, item, header, WriteBlockOnce);
}

int32_t WriteValue(ConnState& conn, ItemRequest& item) {
  return RunSingleValue(conn, item, WriteBlock, WriteBitOnce, WriteStringOnce);
}

}  // namespace qel::pccc
