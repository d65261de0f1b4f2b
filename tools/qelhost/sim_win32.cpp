#include "sim.h"

namespace qelhost {

std::unique_ptr<EmbeddedSim> StartSim(const SimOptions&, std::string& error) {
  error =
      "--sim needs a pseudo-terminal and exists only in the Linux build; on Windows give --port COMn "
      "(a real controller, or df1sim running elsewhere on a port mapped to COMn)";
  return nullptr;
}

}  // namespace qelhost
