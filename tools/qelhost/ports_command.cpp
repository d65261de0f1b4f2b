// qelhost ports: the serial devices there are, and whether they can be used.
#include <iostream>

#include "commands.h"
#include "hostkit/serial_ports.h"

namespace qelhost {

using namespace hostkit;

// Lists the devices under /dev, or all of them with portsAll. With no devices and table output, it
// prints a hint and exits OK; other formats still print an empty record list.
int RunPorts(const Options& options) {
  const std::vector<SerialPortInfo> ports = ListSerialPorts("/dev", options.portsAll);
  if (ports.empty() && options.format() == Format::Table) {
    std::cout << "no serial devices found (ttyS with hardware, ttyUSB, ttyACM); a USB adapter shows up as "
                 "ttyUSB0 or ttyACM0 once it is plugged in\n";
    return kExitOk;
  }
  std::vector<Record> records;
  for (const auto& p : ports) {
    // Each field has a display text and a JSON form. The JSON arrays are built by hand, and a
    // comma is added only once something follows the opening bracket.
    std::string holders, holdersJson = "[";
    for (const auto& h : p.holders) {
      holders +=
          (holders.empty() ? "" : ", ") + std::to_string(h.pid) + (h.command.empty() ? "" : " " + h.command);
      holdersJson += (holdersJson.size() > 1 ? "," : "") + std::string("{\"pid\":") + std::to_string(h.pid) +
                     ",\"command\":" + JsonQuote(h.command) + "}";
    }
    holdersJson += "]";
    std::string byId, byIdJson = "[";
    for (const auto& b : p.byId) {
      byId += (byId.empty() ? "" : " ") + b;
      byIdJson += (byIdJson.size() > 1 ? "," : "") + JsonQuote(b);
    }
    byIdJson += "]";
    std::string access = p.mayOpen ? "yes" : "no";
    // The group hint is shown only when the port can't be opened and is owned by a named group
    // other than root.
    if (!p.mayOpen && !p.group.empty() && p.group != "root") access += ": join group " + p.group;
    records.push_back({Text("port", p.name), Text("path", p.path),
                       Field{"inUseBy", holders.empty() ? "-" : holders, holdersJson},
                       Field{"mayOpen", access, p.mayOpen ? "true" : "false"}, Text("group", p.group),
                       Field{"byId", byId.empty() ? "-" : byId, byIdJson}});
  }
  PrintRecords(std::cout, options.format(), records);
  return kExitOk;
}

}  // namespace qelhost
