// A serial device opened and set up the way the driver opens its port (raw,
// exclusive, the line format checked after it is set), for a host that
// relays the line itself. Linux only; elsewhere opening fails with a reason.
#pragma once

#include <string>
#include <vector>

namespace hostkit {

struct SerialLine {
  int baud = 19200;
  int dataBits = 8;
  int parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

// The descriptor, or -1 with `error` in words.
int OpenSerialLine(const std::string& path, const SerialLine& line, std::string& error);
// Clears the exclusive mode the open set, then closes.
void CloseSerialLine(int fd);

// The settings of `line` that the open device does not take, in words
// ("14400 baud", "1.5 stop bits", "mark parity"). Changes the device's
// settings: the caller restores them.
std::vector<std::string> RefusedSettings(int fd, const SerialLine& line);

// "8 data bits, parity none, 1 stop bit" style text: "19200 8N1".
std::string LineShortText(const SerialLine& line);

}  // namespace hostkit
