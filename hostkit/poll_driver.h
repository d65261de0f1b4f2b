// The planner's block check and the runner's transfer bound to a loaded
// driver and one of its connections.
#pragma once

#include "hostkit/driver.h"
#include "hostkit/poll_planner.h"
#include "hostkit/poll_runner.h"

namespace hostkit {

// Operation 4 of `driver` on the driver's text of each block start. The
// driver must outlive the check.
BlockCheck DriverBlockCheck(const Driver& driver);

// Operations 5 and 6 on `connection`, which must outlive the transfer.
Transfer ConnectionTransfer(Connection& connection);

}  // namespace hostkit
