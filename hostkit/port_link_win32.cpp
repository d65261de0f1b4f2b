/*
 * On Windows, Make always returns false and sets `error` to a message about the driver's
 * 11-character limit on port names.
 */
#include "hostkit/port_link.h"

namespace hostkit {

PortLink::~PortLink() = default;

bool PortLink::Make(const std::string& target, std::string& error) {
  error = "the port name '" + target + "' is longer than the 11 characters the driver takes";
  return false;
}

}  // namespace hostkit
