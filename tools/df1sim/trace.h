// df1sim trace text: one line per event a person reads, e.g.
//   "   12.345678 RX 10 02 ... | DST=01 SRC=00 CMD=0F STS=00 TNS=0001 FNC=A2 ..."
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "df1sim/events.h"

namespace df1sim {

// The trace line of an event, without a newline; empty for events that get
// no line of their own (a fault that shows in the answer it shapes).
std::string TraceLine(const Event& event);
// One trace line's decoded part for a message ("DST=01 SRC=00 CMD=0F ...").
std::string DescribeMessage(const std::vector<uint8_t>& message, bool reply);
// Bytes as "10 02 01".
std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace df1sim
