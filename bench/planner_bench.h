// Block-optimised polling measured on a paced line.
#pragma once

#include "harness.h"

namespace qelbench {

// 300 items scattered over N, B, F and T files at 19200 baud: the plan's
// round time against one-by-one reads, and the plan against the optimum.
void PlannerRounds(Bench& bench, int rounds);

}  // namespace qelbench
