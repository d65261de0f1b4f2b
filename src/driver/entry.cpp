#include "driver/entry.h"

#include "driver/operations.h"

namespace qel {
namespace {

// Slot i holds operation i + 1; slots 8 and 9 have no operation.
// clang-format off
constexpr Operation kOperations[16] = {
    OpenConnection, FlushInput,      ParseAddress,    CheckBlockAddress,
    ReadValue,      ReadBlock,       WriteValue,      nullptr,
    nullptr,        WriteBlock,      CloseConnection, CloseConnection,
    ReopenPort,     DescribeDriver,  ChangeQelParams, BrowseAddress,
};
// clang-format on

}  // namespace

int32_t Dispatch(QelRequest* request) {
  if (request == nullptr) return QEL_REFUSED;
  const int32_t code = request->opcode;
  if (code < 1 || code > 16) return QEL_REFUSED;
  const Operation op = kOperations[code - 1];
  if (op == nullptr) return QEL_REFUSED;
  return op(request);
}

}  // namespace qel

extern "C" QEL_EXPORT int32_t QEL_CALL QelMain(QelRequest* request) {
  // Nothing may escape into the host: an exception here would unwind
  // through a C caller.
  try {
    return qel::Dispatch(request);
  } catch (...) {
    return QEL_COMM_FAILURE;
  }
}
