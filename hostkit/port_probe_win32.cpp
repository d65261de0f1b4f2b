// On Windows the driver's own open is all there is: the probe says only what
// the name tells.
#include "hostkit/port_diagnosis.h"

namespace hostkit {

std::vector<PortHolder> FindHolders(const std::string&) { return {}; }

PortProbe ProbePort(const std::string& name, const ProbeLine&) {
  PortProbe p;
  p.name = name;
  p.path = name;
  p.exists = true;
  p.isCharDevice = true;
  return p;
}

}  // namespace hostkit
