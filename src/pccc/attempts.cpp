#include "pccc/attempts.h"

#include "df1/exchange.h"
#include "pccc/item_checks.h"

namespace qel::pccc {

void CompleteHeader(const ConnState& conn, uint8_t header[kHeaderSize], uint8_t function, uint8_t byteSize) {
  header[kCmd] = 0x0F;
  header[kTnsLow] = static_cast<uint8_t>(conn.transaction & 0xFF);
  header[kTnsHigh] = static_cast<uint8_t>(conn.transaction >> 8);
  header[kFnc] = function;
  header[kByteSize] = byteSize;
}

int RunAttempts(ConnState* conn, const ItemRequest& item, uint8_t header[kHeaderSize], AttemptFn attempt) {
  int result = QEL_COMM_FAILURE;
  for (int i = 0; i < kAttempts; ++i) {
    conn->transaction = static_cast<uint16_t>(conn->transaction + 1);
    result = attempt(conn, item, header);
    if (result == QEL_OK) return QEL_OK;
    // Tells the controller to drop what it still holds of this exchange; its
    // own outcome changes nothing.
    (void)df1::SendAck(conn);
  }
  return result;
}

int32_t RunSingleValue(ConnState& conn, ItemRequest& item, int32_t (*block)(ConnState&, ItemRequest&),
                       AttemptFn bitOnce, AttemptFn stringOnce) {
  if (!IsUsableRequest(item)) return QEL_REFUSED;
  if (IsBitAccess(item) && !IsBitInWord(item.address.bit)) return QEL_REFUSED;

  if (item.address.bit == QEL_NO_BIT && item.dataType != QEL_TYPE_STRING) {
    // The host's record itself is changed, as hosts of this driver expect: it
    // keeps a count of 1 and, for a 16-bit value, a buffer pointer moved to
    // the slot the value went to.
    item.count = 1;
    if (item.address.elementWidth == 16) item.values = static_cast<uint8_t*>(item.values) + 2;
    return block(conn, item);
  }
  uint8_t header[kHeaderSize] = {};
  BuildCommandHeader(conn, item, header);
  return RunAttempts(&conn, item, header, item.dataType == QEL_TYPE_STRING ? stringOnce : bitOnce);
}

}  // namespace qel::pccc
