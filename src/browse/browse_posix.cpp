#include "driver/operations.h"

namespace qel {
// No dialog can be shown on Linux: the browse yields no address.
int32_t BrowseAddress(QelRequest*) { return QEL_NO_ADDRESS; }
}  // namespace qel
