/*
 * On Windows, OpenSerialLine always fails with a reason, CloseSerialLine does nothing, and
 * RefusedSettings refuses nothing. LineShortText builds the same "19200 8N1" text as the POSIX
 * version.
 */
#include "hostkit/serial_line.h"

namespace hostkit {

int OpenSerialLine(const std::string&, const SerialLine&, std::string& error) {
  error = "relaying a serial line is not available on Windows";
  return -1;
}

void CloseSerialLine(int) {}

std::vector<std::string> RefusedSettings(int, const SerialLine&) { return {}; }

std::string LineShortText(const SerialLine& line) {
  static const char letters[] = {'N', 'O', 'E', 'M', 'S'};
  const char parity = line.parity >= 0 && line.parity < 5 ? letters[line.parity] : '?';
  const char* stop = line.stopBits == 1 ? "1.5" : line.stopBits == 2 ? "2" : "1";
  return std::to_string(line.baud) + " " + std::to_string(line.dataBits) + parity + stop;
}

}  // namespace hostkit
