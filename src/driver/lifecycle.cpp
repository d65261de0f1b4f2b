#include "driver/operations.h"

// Placeholder until this operation is built.
namespace qel {
int32_t OpenConnection(QelRequest*) { return QEL_REFUSED; }
int32_t FlushInput(QelRequest*) { return QEL_REFUSED; }
int32_t ClosePortOp(QelRequest*) { return QEL_REFUSED; }
int32_t ReopenPort(QelRequest*) { return QEL_REFUSED; }
int32_t ChangeQelParams(QelRequest*) { return QEL_REFUSED; }
}  // namespace qel
