#include "sim.h"

namespace qelhost {

std::unique_ptr<EmbeddedSim> StartSim(const SimOptions&, std::string& error) {
  error =
      "--sim needs a pseudo-terminal and exists only in the Linux build; on Windows give --port COMn "
      "(a real controller, or df1sim running elsewhere on a port mapped to COMn)";
  return nullptr;
}

// Checked where the simulator runs; here --sim itself is refused.
bool CheckSimFaults(const std::string&, bool, std::string&) { return true; }

}  // namespace qelhost
