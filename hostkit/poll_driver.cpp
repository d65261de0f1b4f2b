/*
 * Adapts a loaded driver and an open connection to the callables the planner and the runner take,
 * each capturing its target by reference. The block check accepts a block only when the driver's
 * check on its start text returns QEL_OK.
 */
#include "hostkit/poll_driver.h"

namespace hostkit {

BlockCheck DriverBlockCheck(const Driver& driver) {
  return [&driver](const ItemAddress& start, int32_t dataType, int32_t count) {
    ItemAddress parsed{};
    return driver.CheckBlock(DriverAddressText(start), dataType, count, parsed) == QEL_OK;
  };
}

Transfer ConnectionTransfer(Connection& connection) {
  return
      [&connection](int32_t opcode, const ItemAddress& address, int32_t dataType, int32_t count,
                    void* values) { return connection.Transfer(opcode, address, dataType, count, values); };
}

}  // namespace hostkit
