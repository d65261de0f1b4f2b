#include "driver/operations.h"

// Placeholder until this operation is built.
namespace qel {
int32_t ParseAddress(QelRequest*) { return QEL_REFUSED; }
int32_t CheckBlockAddress(QelRequest*) { return QEL_REFUSED; }
}  // namespace qel
