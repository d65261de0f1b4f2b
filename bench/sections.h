// The measurement sections of qelbench, each printing its table and putting
// its figures into the bench.
#pragma once

#include <string>

#include "harness.h"

namespace qelbench {

// Paced lines at each of bench.bauds: the driver against the wire-time bound
// and the reference host.
void LineRate(Bench& bench, int reps);
// A controller that never answers: five time-outs, no more.
void SilentController(Bench& bench, bool quick);
// Unpaced throughput and CPU a transaction; instructions under callgrind.
void UnpacedRuns(Bench& bench, int n, bool callgrind);
// The program run again under callgrind: n transactions of one kind.
int CallgrindChild(Bench& bench, const std::string& kindName, const std::string& port, int n);
// Block reads of growing size, unpaced and paced.
void BlockSizes(Bench& bench, int n, int reps);
// Connections served at once, one thread each.
void Connections(Bench& bench, double seconds);
// Heap allocations on the exchange path.
void Allocations(Bench& bench, int n);
// The frame monitor's relay against the port handed to the driver directly,
// on a paced line: line efficiency side by side.
void RelayCost(Bench& bench, int reps);

}  // namespace qelbench
