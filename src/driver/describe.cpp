#include "driver/operations.h"

// Placeholder until this operation is built.
namespace qel {
int32_t DescribeDriver(QelRequest*) { return QEL_REFUSED; }
}  // namespace qel
