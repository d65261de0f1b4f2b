// qelsoak --noise: how often each check mode lets a damaged frame through.
// For BCC and then CRC, the soak's transactions (known values, every result
// checked against the simulator's table) run through the driver against
// df1sim with bit-level line noise both ways and no other faults. Printed per
// mode: frames each way, damaged, caught, passed, lost; values that reached
// the host wrong; the pass rate per damaged frame with its 95 % interval,
// next to the rate the same noise gives offline through the driver's own
// decoding and check (noise_model.h), and the textbook figure.
#pragma once

#include <cstdint>
#include <string>

#include "df1sim/noise.h"
#include "hostkit/driver.h"

namespace qelsoak {

struct NoiseOptions {
  df1sim::NoiseSettings noise;
  long transactions = 2000;  // in each mode
  uint32_t seed = 1;
  int32_t timeoutUnits = 5;
  uint64_t modelDamaged = 100000;  // damaged frames the offline model runs, in each mode
  bool quiet = false;
};

// Runs both modes in the working folder (where it writes the driver's
// settings file) and prints the figures. 0 when no wrong value reached the
// host in CRC mode and every measured rate agrees with the model's within
// its 99.9 % interval; 1 otherwise.
int RunNoiseMeasure(const NoiseOptions& options, const hostkit::Driver& driver);

}  // namespace qelsoak
