// The serial devices of this machine, for a user who has to pick one: their
// names, the stable /dev/serial/by-id names that point at them, who holds
// them and whether this user may open them.
#pragma once

#include <string>
#include <vector>

#include "hostkit/port_diagnosis.h"

namespace hostkit {

struct SerialPortInfo {
  std::string name;               // "ttyUSB0": what --port takes
  std::string path;               // "/dev/ttyUSB0"
  std::vector<std::string> byId;  // "/dev/serial/by-id/usb-FTDI_..." links to it
  std::vector<PortHolder> holders;
  bool mayOpen = false;  // read and write permission for this user
  std::string group;     // the device's group
};

// ttyS* (only those with hardware behind them, unless `all`), ttyUSB* and
// ttyACM* in `devFolder`, sorted by name; at most a few hundred.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& devFolder = "/dev", bool all = false);

}  // namespace hostkit
