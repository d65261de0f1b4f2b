#include "driver/operations.h"

// Placeholder until this operation is built.
namespace qel {
int32_t ReadValue(QelRequest*) { return QEL_REFUSED; }
int32_t ReadBlock(QelRequest*) { return QEL_REFUSED; }
}  // namespace qel
