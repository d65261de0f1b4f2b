/*
 * StartLineMonitor always fails on Windows, setting `error` and returning null.
 */
#include "hostkit/line_monitor.h"

namespace hostkit {

std::unique_ptr<LineMonitor> StartLineMonitor(const MonitorSettings&, std::string& error) {
  error = "the frame monitor is not available on Windows (it needs a pseudo-terminal)";
  return nullptr;
}

}  // namespace hostkit
