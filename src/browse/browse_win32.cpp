#include "driver/operations.h"

// Placeholder until the dialog is built.
namespace qel {
int32_t BrowseAddress(QelRequest*) { return QEL_NO_ADDRESS; }
}  // namespace qel
