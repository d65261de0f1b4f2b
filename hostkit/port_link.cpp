/*
 * Strips a leading /dev/ from a port name and returns it only when it fits kDriverPortNameMax
 * characters.
 */
#include "hostkit/port_link.h"

namespace hostkit {

std::string ShortPortName(const std::string& name) {
  std::string shortName = name;
  if (name.rfind("/dev/", 0) == 0 && name.size() > 5) shortName = name.substr(5);
  return shortName.size() <= kDriverPortNameMax ? shortName : std::string();
}

}  // namespace hostkit
