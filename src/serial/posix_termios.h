// The termios side of the POSIX serial backend: raw mode and the line format
// from the Windows codes of LineSettings.
#pragma once

#include <termios.h>

#include <cstdint>

#include "serial/port.h"

namespace qel::serial {

// The cflag bits that carry the line format.
extern const tcflag_t kFormatBits;

// The termios speed code of a line speed in bits per second; false when
// termios has none (14400, 0, ...).
bool SpeedCode(uint32_t baud, speed_t* code);
uint32_t BaudOf(speed_t code);

// Raw mode (no echo, no signals, no translation, no flow control, received
// bytes passed unchanged) and the speed, data bits, parity and stop bits of
// the settings; false, with t unusable, for what termios cannot express:
// 1.5 stop bits, unknown codes, a speed without a code.
bool ApplyLineFormat(termios& t, const LineSettings& s);

}  // namespace qel::serial
