/*
 * Converts the command line's line options into the driver's codes and back for display. Baud
 * rate, data bits, parity and stop bits come from the options or else from the driver's defaults,
 * while the reply time-out is kept in hundredths of a second. It also decides which local station
 * and checksum to save, and it builds the number lists and baud/parity/checksum combinations that
 * scan tries.
 */
#include "line_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace qelhost {

uint16_t ParityCode(const std::string& name) {
  if (name == "odd") return 1;
  if (name == "even") return 2;
  if (name == "mark") return 3;
  if (name == "space") return 4;
  // An unknown name gives 0, the same code as "none".
  return 0;
}

const char* ParityName(uint16_t code) {
  static const char* names[] = {"none", "odd", "even", "mark", "space"};
  return code < 5 ? names[code] : "?";
}

uint16_t StopBitsCode(const std::string& text) {
  if (text == "1.5") return 1;
  if (text == "2") return 2;
  // Anything but "1.5" or "2" gives code 0, shown as "1".
  return 0;
}

const char* StopBitsName(uint16_t code) {
  static const char* names[] = {"1", "1.5", "2"};
  return code < 3 ? names[code] : "?";
}

int32_t TimeoutUnits(double seconds) {
  // Seconds become hundredths, rounded and at least 1: 1.0 gives 100, and 0.004 rounds to 0 and
  // becomes 1.
  return std::max<int32_t>(1, static_cast<int32_t>(std::lround(seconds * 100.0)));
}

hostkit::LineSettings LineFromOptions(const Options& options, const DriverInfo& defaults) {
  hostkit::LineSettings line;
  line.baudRate = options.baud > 0 ? static_cast<uint16_t>(options.baud) : defaults.baudRate;
  line.dataBits = options.dataBits > 0 ? static_cast<uint16_t>(options.dataBits) : defaults.dataBits;
  line.parity = options.parity.empty() ? defaults.parity : ParityCode(options.parity);
  line.stopBits = options.stopBits.empty() ? defaults.stopBits : StopBitsCode(options.stopBits);
  // The time-out and connection always come from the options, which carry their own defaults.
  line.replyTimeout = TimeoutUnits(options.timeout);
  line.connection = options.connection;
  return line;
}

bool SettingsToWrite(const Options& options, const hostkit::SettingsFileContents& existing, int& station,
                     bool& crc) {
  // Nothing is written unless --crc, --bcc or a local station was given. The station then comes
  // from the option, else the existing file, else the driver default, and --crc wins over --bcc.
  if (!options.crc && !options.bcc && options.localStation < 0) return false;
  station = options.localStation >= 0 ? options.localStation
            : existing.station >= 0   ? existing.station
                                      : hostkit::kDriverDefaultStation;
  crc = options.crc ? true : options.bcc ? false : existing.crc;
  return true;
}

std::string LineSummary(const ConnState& state, int controllerStation) {
  const LinkSettings& link = state.link;
  char text[256];
  // The precisions cap how much of portName and checksumMode is read, and snprintf keeps the whole
  // line within 256 bytes.
  std::snprintf(text, sizeof text,
                "port %.11s, %u baud, %u data bits, parity %s, %s stop bit%s, %.3s, driver station %u, "
                "controller station %d, reply time-out %.2f s",
                link.portName, link.baudRate, link.dataBits, ParityName(link.parity),
                StopBitsName(link.stopBits), link.stopBits == 0 ? "" : "s", state.checksumMode,
                state.localStation, controllerStation, state.replyTimeout / 100.0);
  return text;
}

// Each comma part is a number or low-high range. from_chars must consume the whole part, so "3x",
// an empty part and a leading minus are refused. Values are appended to `out` in first-seen order
// without repeats, so "1,0,2-31" gives 1, 0, 2 … 31.
bool ParseList(const std::string& text, int low, int high, std::vector<int>& out, std::string& error) {
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int first = 0, last = 0;
    const size_t dash = part.find('-');
    auto number = [&](const std::string& s, int& v) {
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      return ec == std::errc() && end == s.data() + s.size() && !s.empty();
    };
    bool ok = dash == std::string::npos
                  ? number(part, first) && ((last = first), true)
                  : number(part.substr(0, dash), first) && number(part.substr(dash + 1), last);
    if (!ok || first < low || last > high || first > last) {
      error = "'" + part + "' in '" + text + "' is not a number or range from " + std::to_string(low) +
              " to " + std::to_string(high);
      return false;
    }
    for (int v = first; v <= last; ++v)
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  if (out.empty()) {
    error = "empty list";
    return false;
  }
  return true;
}

// Four settings per baud rate: no parity then even, each with CRC first and then BCC. The default
// six rates give 24 tries.
std::vector<ScanSetting> ScanSettings(const std::vector<int>& bauds) {
  std::vector<ScanSetting> settings;
  for (int baud : bauds)
    for (uint16_t parity : {uint16_t{0}, uint16_t{2}})
      for (bool crc : {true, false}) settings.push_back({baud, parity, crc});
  return settings;
}

double ScanTimeoutSeconds(double given, int baud) { return given > 0 ? given : 0.05 + 600.0 / baud; }

hostkit::LineSettings ScanLine(const std::string& port, const ScanSetting& setting, double timeoutSeconds,
                               int connection) {
  hostkit::LineSettings line;
  line.port = port;
  line.baudRate = static_cast<uint16_t>(setting.baud);
  // Scanning always uses 8 data bits and one stop bit (code 0); only the rate, parity and checksum
  // vary.
  line.dataBits = 8;
  line.parity = setting.parity;
  line.stopBits = 0;
  line.replyTimeout = TimeoutUnits(timeoutSeconds);
  line.connection = connection;
  return line;
}

}  // namespace qelhost
