#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "hostkit/port_diagnosis.h"
#include "hostkit/port_link.h"
#include "hostkit/settings_file.h"
#include "hostkit/work_folder.h"
#include "items.h"
#include "line_options.h"
#include "platform.h"
#include "session.h"

namespace qelhost {

using namespace hostkit;

namespace {

struct Found {
  int station;
  ScanSetting setting;
  int result;
};

// One probe: a read of the first status word of `station` on an open
// connection. Answered when the controller replied at all (a refusal is an
// answer too).
int32_t ProbeStation(const Driver& driver, Connection& conn, int station, uint16_t& statusWord) {
  char text[16];
  std::snprintf(text, sizeof text, "%02dS002000", station);  // status file, first word
  ItemAddress address{};
  if (driver.Parse(text, kTypeWord, address) != QEL_OK) return QEL_COMM_FAILURE;
  uint16_t slots[2] = {0, 0};
  const int32_t result = conn.Transfer(QEL_OP_READ_VALUE, address, kTypeWord, 1, slots);
  statusWord = slots[1];
  return result;
}

}  // namespace

int RunScan(const Options& options) {
  std::vector<int> stations, bauds;
  std::string error;
  if (!ParseList(options.stations, 0, 31, stations, error) ||
      !ParseList(options.bauds, 1, 65535, bauds, error)) {
    Fail(error);
    return kExitUsage;
  }
  Driver driver;
  if (int rc = LoadDriver(options, driver); rc != kExitOk) return rc;
  std::unique_ptr<EmbeddedSim> sim;
  std::string port = options.port;
  if (options.sim) {
    sim = StartSimFor(options, options.crc);
    if (!sim) return kExitSetup;
    port = sim->portName();
  }
  if (port.empty()) {
    Fail("scan needs --port NAME (the line to probe)");
    return kExitUsage;
  }
  // Messages name the port as the user gave it; the driver may get a short
  // link to it that ends with the scan.
  const std::string shown = options.sim ? "the built-in simulator" : options.port;
  // /dev/ttyUSB0 as ttyUSB0; a longer name through a short link.
  hostkit::PortLink link;
  if (!options.sim && hostkit::ShortPortName(port).empty()) {
    std::string error;
    if (!link.Make(hostkit::PortPath(port), error)) {
      Fail(error);
      return kExitUsage;
    }
    port = link.name();
  } else if (!options.sim) {
    port = hostkit::ShortPortName(port);
  }
  // A private working folder, so the settings files a scan writes never
  // touch the user's own.
  WorkFolder work;
  if (!work.Create("qelhost-scan", WorkFolder::Enter::kYes, error)) {
    Fail(error + " (for the settings files)");
    return kExitSetup;
  }
  const bool live = StdoutIsTerminal();
  CatchInterrupt();
  // The most likely station first, over every line setting; then the rest.
  std::vector<std::vector<int>> passes{{stations.front()}};
  if (stations.size() > 1) passes.emplace_back(stations.begin() + 1, stations.end());
  const std::vector<ScanSetting> settings = ScanSettings(bauds);
  std::vector<Found> found;
  long tries = 0, opened = 0, planned = 0;
  double plannedSeconds = 0;
  for (const auto& pass : passes)
    for (const ScanSetting& setting : settings) {
      planned += static_cast<long>(pass.size());
      // A silent probe costs five time-outs.
      plannedSeconds +=
          static_cast<double>(pass.size()) * 5 * ScanTimeoutSeconds(options.scanTimeout, setting.baud);
    }
  std::cout << "scanning " << shown << ": stations " << options.stations << ", baud rates " << options.bauds
            << ", parity none and even, CRC and BCC: " << planned << " tries, at most about "
            << static_cast<long>(plannedSeconds + 0.5) << " s when nothing answers\n";
  for (const auto& pass : passes) {
    for (const ScanSetting& setting : settings) {
      if (Interrupted() || (!found.empty() && !options.scanAll)) break;
      if (!WriteSettingsFile("", options.connection, options.localStation >= 0 ? options.localStation : 0,
                             setting.crc, error)) {
        Fail(error);
        return kExitSetup;
      }
      const LineSettings line =
          ScanLine(port, setting, ScanTimeoutSeconds(options.scanTimeout, setting.baud), options.connection);
      Connection conn(driver);
      if (!conn.Allocate(error)) {
        Fail(error);
        return kExitSetup;
      }
      if (int32_t r = conn.Open(line); r != QEL_OK) {
        if (live) std::cout << '\n';
        const std::string what = "cannot open port '" + shown + "' at " + std::to_string(setting.baud) +
                                 " baud, parity " + ParityName(setting.parity) + " (result " +
                                 std::to_string(r) + ")";
        // A port that never opens is the wrong port; a device that refuses
        // one setting may still take the others.
        if (opened == 0) {
          Fail(what);
          return kExitCommFailure;
        }
        std::cout << "  " << what << ", skipped\n";
        continue;
      }
      ++opened;
      for (int station : pass) {
        if (Interrupted()) break;
        ++tries;
        char progress[128];
        std::snprintf(progress, sizeof progress, "try %ld of %ld: station %d, %d baud, parity %s, %s", tries,
                      planned, station, setting.baud, ParityName(setting.parity),
                      setting.crc ? "CRC" : "BCC");
        if (live)
          std::cout << "\r\x1b[2K" << progress << std::flush;
        else
          std::cout << progress << '\n' << std::flush;
        uint16_t status = 0;
        const int32_t result = ProbeStation(driver, conn, station, status);
        if (result == QEL_OK || result == QEL_REFUSED) {
          found.push_back({station, setting, result});
          if (live) std::cout << '\n';
          std::cout << "  answered: station " << station << ", " << setting.baud
                    << " baud, 8 data bits, parity " << ParityName(setting.parity) << ", 1 stop bit, "
                    << (setting.crc ? "CRC" : "BCC")
                    << (result == QEL_OK ? ", S2:0 = " + Hex(status, 4)
                                         : std::string(" (it refused the status read, result 1)"))
                    << '\n';
          if (!options.scanAll) break;
        }
      }
      conn.Close();
    }
  }
  if (live) std::cout << "\r\x1b[2K";
  if (found.empty()) {
    std::cout << "no answer in " << tries << " tries" << (Interrupted() ? " (interrupted)" : "") << '\n';
    return kExitCommFailure;
  }
  std::cout << "settings that answered:\n";
  for (const Found& f : found)
    std::cout << "  station " << f.station << ", " << f.setting.baud << " baud, parity "
              << ParityName(f.setting.parity) << ", " << (f.setting.crc ? "CRC" : "BCC")
              << (f.result == QEL_OK ? "" : " (refused the status read)") << "\n";
  const Found& f = found.front();
  // The simulator and its pseudo-terminal end with the scan: the command
  // starts a new one with the settings found.
  std::cout << "use: qelhost read N7:0 "
            << (options.sim ? std::string("--sim")
                            : "--port " + options.port + " --baud " + std::to_string(f.setting.baud) +
                                  " --parity " + ParityName(f.setting.parity))
            << " --station " << f.station << (f.setting.crc ? " --crc" : " --bcc")
            << (options.sim ? ""
                            : " --local-station " +
                                  std::to_string(options.localStation >= 0 ? options.localStation : 0))
            << "\n";
  return kExitOk;
}

}  // namespace qelhost
