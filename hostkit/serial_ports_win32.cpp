#include <windows.h>

#include "hostkit/serial_ports.h"

namespace hostkit {

// COM1 to COM256 that the system knows a device for.
std::vector<SerialPortInfo> ListSerialPorts(const std::string&, bool) {
  std::vector<SerialPortInfo> ports;
  char target[512];
  for (int i = 1; i <= 256; ++i) {
    const std::string name = "COM" + std::to_string(i);
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) continue;
    SerialPortInfo info;
    info.name = name;
    info.path = target;
    info.mayOpen = true;
    ports.push_back(info);
  }
  return ports;
}

}  // namespace hostkit
