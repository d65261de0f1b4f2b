#include "pccc/attempts.h"

#include "df1/exchange.h"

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

}  // namespace qel::pccc
