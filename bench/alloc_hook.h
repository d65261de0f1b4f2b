// Allocation counting for the benchmark: every malloc, calloc, realloc and
// aligned allocation of the process (operator new included) is counted while
// the window is open.
#pragma once

#include <cstdint>

namespace qelbench {

void StartCountingAllocations();
// Closes the window and gives the allocations made while it was open.
uint64_t StopCountingAllocations();

}  // namespace qelbench
