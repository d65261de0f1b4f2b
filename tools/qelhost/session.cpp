/*
 * Sets up everything a command needs before it talks to a controller. Connect loads the driver,
 * has it describe itself, and builds line settings from the options. It then prepares the port,
 * writes the settings file only when the options call for it, and allocates and opens a
 * connection. Each step reads what an earlier one stored in the same Session. Small helpers map
 * driver results to exit codes and format errors and hex values.
 */
#include "session.h"

#include <chrono>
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

// Any result other than QEL_OK or QEL_REFUSED, including codes the tool does not know, counts as a
// communication failure.
int ExitFor(int result) {
  if (result == QEL_OK) return kExitOk;
  if (result == QEL_REFUSED) return kExitRefused;
  return kExitCommFailure;
}

std::string Hex(uint32_t value, int digits) {
  char buf[16];
  // The * width pads with zeros to at least `digits`: Hex(0x1A, 4) gives "0x001A", and a wider
  // value keeps all its digits.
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

  int settingsStation = 0;
  bool crc = false;
  const SettingsFileContents existing = ReadSettingsFile("", options.connection);
  // When nothing is to be written, the check comes from the file already present, so PreparePort
  // gets the CRC or BCC choice that file holds.
  const bool writeSettings = SettingsToWrite(options, existing, settingsStation, crc);
  if (!writeSettings) crc = existing.crc;
  std::string error;
  // The port is prepared before the file is written, so a port set-up failure leaves the settings
  // file as it was.
  if (int rc = PreparePort(options, session, crc); rc != kExitOk) return rc;
  if (writeSettings && !WriteSettingsFile("", options.connection, settingsStation, crc, error)) {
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
  StartTransactionsFromClock(*session.conn);
  if (options.verbose)
    std::cerr << "qelhost: " << LineSummary(*session.conn->state(), options.station) << '\n';
  return kExitOk;
}

void StartTransactionsFromClock(Connection& conn) {
  // The controller takes a request with the transaction number of the one
  // before as a repeat and does not answer it; a run that began at the same
  // number as the run before would lose its first request to a time-out.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // This uses the low 16 bits of epoch milliseconds, so the start repeats every 65536 ms; two runs
  // about 65.5 s apart can begin at the same number.
  conn.state()->transaction = static_cast<uint16_t>(ms.count() & 0xFFFF);
}

}  // namespace qelhost
