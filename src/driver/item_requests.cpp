// Operations 5, 6, 7 and 10: the host's connection and ItemRequest handed to
// the reads and writes.
#include "driver/operations.h"
#include "pccc/item_ops.h"

namespace qel {
namespace {

// Runs op on the request's connection and item; a request without either is
// refused before anything is sent.
int32_t OnItem(QelRequest* request, int32_t (*op)(ConnState&, ItemRequest&)) {
  if (request == nullptr || request->conn == nullptr || request->params == nullptr) return QEL_REFUSED;
  return op(*request->conn, *static_cast<ItemRequest*>(request->params));
}

}  // namespace

int32_t ReadValue(QelRequest* request) { return OnItem(request, pccc::ReadValue); }
int32_t ReadBlock(QelRequest* request) { return OnItem(request, pccc::ReadBlock); }
int32_t WriteValue(QelRequest* request) { return OnItem(request, pccc::WriteValue); }
int32_t WriteBlock(QelRequest* request) { return OnItem(request, pccc::WriteBlock); }

}  // namespace qel
