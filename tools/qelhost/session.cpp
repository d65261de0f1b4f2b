#include "session.h"

#include <cstdio>
#include <iostream>

#include "hostkit/library.h"
#include "hostkit/settings_file.h"
#include "line_options.h"
#include "line_report.h"
#include "port_setup.h"

namespace qelhost {

using namespace hostkit;

void Fail(const std::string& message) { std::cerr << "qelhost: " << message << '\n'; }

int ExitFor(int result) {
  if (result == QEL_OK) return kExitOk;
  if (result == QEL_REFUSED) return kExitRefused;
  return kExitCommFailure;
}

std::string Hex(uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

int LoadDriver(const Options& options, Driver& driver) {
  const std::string path = options.driverPath.empty() ? DefaultDriverPath() : options.driverPath;
  std::string error;
  if (!driver.Load(path, error)) {
    Fail(error + " (give --driver PATH)");
    return kExitSetup;
  }
  return kExitOk;
}

std::unique_ptr<EmbeddedSim> StartSimFor(const Options& options, bool crc) {
  SimOptions sim;
  sim.station = options.station;
  sim.crc = crc;
  sim.configFile = options.simConfig;
  sim.trace = options.trace;
  sim.faults = options.simFaults;
  sim.random = options.simRandom;
  std::string error;
  std::unique_ptr<EmbeddedSim> started = StartSim(sim, error);
  if (!started) Fail(error);
  return started;
}

Session::~Session() {
  if (monitor) WatchLine(nullptr, {});
}

int Connect(const Options& options, Session& session) {
  if (!session.driver.loaded()) {
    if (int rc = LoadDriver(options, session.driver); rc != kExitOk) return rc;
  }
  if (session.driver.Describe(session.info) != QEL_OK) {
    Fail("the driver did not describe itself (operation 14)");
    return kExitSetup;
  }
  LineSettings& line = session.line;
  line = LineFromOptions(options, session.info);

  const bool writeSettings = options.crc || options.localStation >= 0;
  const bool crc = writeSettings ? options.crc : SettingsFileSaysCrc("", options.connection);
  std::string error;
  if (int rc = PreparePort(options, session, crc); rc != kExitOk) return rc;
  if (writeSettings &&
      !WriteSettingsFile("", options.connection, options.localStation >= 0 ? options.localStation : 0,
                         options.crc, error)) {
    Fail(error);
    return kExitSetup;
  }
  session.conn = std::make_unique<Connection>(session.driver);
  if (!session.conn->Allocate(error)) {
    Fail(error);
    return kExitSetup;
  }
  const int32_t result = session.conn->Open(line);
  if (result != QEL_OK) {
    Fail(OpenFailureText(options, session, result));
    return kExitCommFailure;
  }
  return kExitOk;
}

}  // namespace qelhost
