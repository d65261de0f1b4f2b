// Operation 16: the host's BrowseRequest handed to the address browse dialog.
#include "browse/browse_operation.h"
#include "driver/operations.h"

namespace qel {

int32_t BrowseAddress(QelRequest* request) {
  const auto* params = request != nullptr ? static_cast<const BrowseRequest*>(request->params) : nullptr;
  if (params == nullptr || params->addressBuffer == nullptr) return QEL_NO_ADDRESS;
  return BrowseForAddress(params->addressBuffer, params->parentWindow);
}

}  // namespace qel
