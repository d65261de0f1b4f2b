#include "sim.h"

namespace qelhost {

#ifndef QELHOST_HAVE_SIM
std::unique_ptr<EmbeddedSim> StartSim(const SimOptions&, std::string& error) {
  error = "this qelhost was built without the simulator (df1sim); give --port NAME";
  return nullptr;
}
#endif

}  // namespace qelhost
