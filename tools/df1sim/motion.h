// df1sim values that move: a word, bit or float of the data table that
// follows a law of time, and timers and counters that run as a controller's
// do, so that a host polling the simulator sees changes.
//
//   N7:0 = ramp 0..100 / 5s          rises from 0 towards 100 over 5 s, then again from 0
//   N7:1 = triangle -50..50 / 4s     up and down again over 4 s
//   F8:0 = sine 10..20 / 2s          a sine between 10 and 20, period 2 s
//   B3:0/1 = square / 1s             0 for half a second, 1 for the other half (square A..B: A, then B)
//   N7:2 = count / 1s                the table's value plus 1 each second (words wrap at 16 bits)
//   N7:3 = count 1..6 / 500ms        1, 2, ... 6, 1, ...
//   T4:0 = timer 500 / 10ms          ACC 0 to PRE in steps of 10 ms with EN and TT set, then DN
//                                    (TT clear) for 1 s ("hold 2s" to change), then from 0 again
//   C5:0 = counter 10 / 1s           ACC up by one each second (CU on for the first half of
//                                    each step), DN from PRE on; after PRE back to 0
//
// Every value is a function of the time since the simulator started (and,
// for a timer or counter, of its PRE, which the host may change), so tests
// can check that it follows its law. The period is in s, ms or min (a bare
// number is seconds). What a host writes to a moving value is overwritten
// at the next move; a timer's or counter's PRE is read, not moved.
#pragma once

#include <string_view>

#include "df1sim/table.h"

namespace df1sim {

// Parses the law text after '=' ("ramp 0..100 / 5s") for the target, which
// must suit it (a timer law for a T element, a float or word for a sine,
// ...). Reads the table for a count's start value and writes an inline PRE.
// Throws std::invalid_argument.
Motion ParseMotion(const Address& target, std::string_view law, DataTable& table);
// True when the text after '=' names a law ("ramp ...", "timer ...").
bool LooksLikeMotion(std::string_view value);
// Sets the target to its value at `seconds` since the start.
void ApplyMotion(const Motion& motion, double seconds, DataTable& table);

// Control word bits of timers and counters.
constexpr int kTimerEnBit = 15, kTimerTtBit = 14, kTimerDnBit = 13;
constexpr int kCounterCuBit = 15, kCounterDnBit = 13;

}  // namespace df1sim
