// The line settings qelhost takes from its options, and the list of settings
// a scan tries. Pure: no driver, no port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "hostkit/driver.h"
#include "hostkit/settings_file.h"
#include "qel/abi.h"

namespace qelhost {

// none, odd, even, mark, space as the driver's codes 0 to 4; other names 0.
uint16_t ParityCode(const std::string& name);
const char* ParityName(uint16_t code);
// "1", "1.5", "2" as the driver's codes 0, 1, 2; other texts 0.
uint16_t StopBitsCode(const std::string& text);
const char* StopBitsName(uint16_t code);

// Seconds as the driver's 10 ms units, never below one.
int32_t TimeoutUnits(double seconds);

// The line the options ask for, the driver's defaults where they give none.
// The port is left empty: it comes from --port or the simulator.
hostkit::LineSettings LineFromOptions(const Options& options, const DriverInfo& defaults);

// The settings file to write for --crc, --bcc and --local-station: each
// option changes its own value and keeps the other as the file `existing`
// has it (or as the driver takes it without a file). False when none of the
// options is given, so the file stays as it is.
bool SettingsToWrite(const Options& options, const hostkit::SettingsFileContents& existing, int& station,
                     bool& crc);

// The line settings a connection uses, in one line: port, baud rate, data
// bits, parity, stop bits, checksum, the driver's station and the reply
// time-out (from the open connection's record, so it is what the driver
// really took).
std::string LineSummary(const ConnState& state, int controllerStation);

// A list such as "1,0,2-31": numbers and ranges from `low` to `high`, in the
// order given, each once. False with `error` set when a part is not one.
bool ParseList(const std::string& text, int low, int high, std::vector<int>& out, std::string& error);

// One line setting a scan tries.
struct ScanSetting {
  int baud = 19200;
  uint16_t parity = 0;
  bool crc = true;
};

// Every setting a scan tries, in order: each baud rate as given, parity none
// then even, CRC then BCC.
std::vector<ScanSetting> ScanSettings(const std::vector<int>& bauds);

// The reply time-out of a probe: `given` when above 0, else long enough for a
// request and its reply at `baud`, with room for the controller's turnaround.
double ScanTimeoutSeconds(double given, int baud);

// The line for one scan setting: 8 data bits, 1 stop bit.
hostkit::LineSettings ScanLine(const std::string& port, const ScanSetting& setting, double timeoutSeconds,
                               int connection);

}  // namespace qelhost
