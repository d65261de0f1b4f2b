/*
 * Each function here hands its work to posix_line; ApplyLineFormat only unpacks the LineSettings
 * fields first.
 */
#include "serial/posix_termios.h"

#include "qel/posix_line.h"

namespace qel::serial {

const tcflag_t kFormatBits = posix_line::kFormatBits;

bool SpeedCode(uint32_t baud, speed_t* code) { return posix_line::SpeedCode(baud, code); }

uint32_t BaudOf(speed_t code) { return posix_line::BaudOf(code); }

bool ApplyLineFormat(termios& t, const LineSettings& s) {
  // Only the low byte of each code is passed, as the Windows backend does when it fills its DCB.
  return posix_line::ApplyFormat(t, s.baudRate, s.dataBits & 0xFF, s.parity & 0xFF, s.stopBits & 0xFF);
}

}  // namespace qel::serial
