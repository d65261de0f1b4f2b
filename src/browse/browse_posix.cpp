#include "browse/browse_operation.h"
#include "qel/abi.h"

namespace qel {
// No dialog can be shown on Linux: the browse yields no address.
int32_t BrowseForAddress(char*, void*) { return QEL_NO_ADDRESS; }
}  // namespace qel
