// Setting up a connection for a command: the driver loaded, the simulator
// started when asked, the settings file written when asked, the port open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "commands.h"
#include "hostkit/driver.h"
#include "hostkit/line_monitor.h"
#include "hostkit/port_link.h"
#include "sim.h"

namespace qelhost {

// Prints "qelhost: message" on stderr.
void Fail(const std::string& message);

// The exit code for a driver result (0, 1, everything else 2).
int ExitFor(int result);

// 0x followed by `digits` hexadecimal digits.
std::string Hex(uint32_t value, int digits);

// Loads the driver --driver names, or the one beside qelhost.
int LoadDriver(const Options& options, hostkit::Driver& driver);

// The embedded simulator the options ask for (--sim and its settings), with
// the check `crc`. Null with a message printed when it cannot start.
std::unique_ptr<EmbeddedSim> StartSimFor(const Options& options, bool crc);

struct Session {
  ~Session();  // the line report stops watching this session's monitor
  hostkit::Driver driver;
  DriverInfo info{};
  std::unique_ptr<EmbeddedSim> sim;
  std::unique_ptr<hostkit::LineMonitor> monitor;  // relays the line when on (Linux)
  std::unique_ptr<hostkit::PortLink> link;        // a short name for a long port name
  std::unique_ptr<hostkit::Connection> conn;
  hostkit::LineSettings line;
};

// Loads the driver (unless loaded), starts the simulator when asked, writes
// the settings file when asked, and opens the connection.
int Connect(const Options& options, Session& session);

// Starts the connection's transaction numbers from the clock (after Open).
void StartTransactionsFromClock(hostkit::Connection& conn);

}  // namespace qelhost
