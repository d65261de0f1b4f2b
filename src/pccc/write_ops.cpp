#include "driver/operations.h"

// Placeholder until this operation is built.
namespace qel {
int32_t WriteValue(QelRequest*) { return QEL_REFUSED; }
int32_t WriteBlock(QelRequest*) { return QEL_REFUSED; }
}  // namespace qel
