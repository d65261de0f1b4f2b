// Operations 3 and 4: the host's ParseRequest handed to the address parser.
#include "driver/operations.h"
#include "pccc/address.h"

namespace qel {

int32_t ParseAddress(QelRequest* request) {
  if (request == nullptr || request->params == nullptr) return QEL_REFUSED;
  return pccc::ParseAddress(*static_cast<ParseRequest*>(request->params));
}

int32_t CheckBlockAddress(QelRequest* request) {
  if (request == nullptr || request->params == nullptr) return QEL_REFUSED;
  return pccc::CheckBlockAddress(*static_cast<ParseRequest*>(request->params));
}

}  // namespace qel
