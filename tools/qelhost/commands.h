// The commands of qelhost, each run with the options the command line gave.
#pragma once

#include <string>
#include <vector>

#include "hostkit/output.h"

namespace qelhost {

using hostkit::Format;

// Exit codes: the driver's result codes where they apply.
enum ExitCode {
  kExitOk = 0,
  kExitRefused = 1,        // the driver or the controller refused the request
  kExitCommFailure = 2,    // no answer, or the port could not be used
  kExitUsage = 3,          // bad arguments
  kExitSetup = 4,          // the driver or the simulator could not be started
  kExitInterrupted = 130,  // stopped by Ctrl-C, as a shell reports it
};

struct Options {
  std::string driverPath;
  bool json = false;
  bool csv = false;

  // Line and connection.
  std::string port;
  int baud = 0;  // 0: the driver's default
  int dataBits = 0;
  std::string parity;
  std::string stopBits;
  double timeout = 1.0;
  int connection = 1;
  bool crc = false;
  bool bcc = false;
  int localStation = -1;  // -1: not given
  bool verbose = false;   // the line settings in use, on stderr
  int station = 1;        // the controller, for friendly addresses
  bool sim = false;
  std::string simConfig;
  bool trace = false;
  bool noMonitor = false;  // hand the driver the port itself, without the frame monitor
  bool portsAll = false;   // ports: also ttyS devices without hardware
  std::vector<std::string> simFaults;
  std::string simRandom;

  // Command arguments.
  std::string address;
  std::vector<std::string> addresses;
  std::string type;  // --type, "" when not given
  int count = 1;
  std::vector<std::string> values;
  bool verify = false;
  bool unsignedWords = false;   // write: decimal words up to 65535
  bool allowNonfinite = false;  // write: nan, inf and floats beyond the range
  std::string wordFormat = "dec";
  double interval = 1.0;
  int times = 0;      // 0: until interrupted
  bool plan = false;  // poll: print the plan and stop
  std::string logFile;
  bool logOnChange = false;

  // dump and restore
  std::string file;  // the CSV file
  bool yes = false;
  bool dryRun = false;

  // scan
  std::string stations = "1,0,2-31";
  std::string bauds = "19200,9600,38400,4800,2400,1200";
  double scanTimeout = 0.0;  // 0: chosen per baud rate
  bool scanAll = false;

  Format format() const { return json ? Format::Json : csv ? Format::Csv : Format::Table; }
};

int RunInfo(const Options& options);
int RunParse(const Options& options);
int RunCheck(const Options& options);
int RunRead(const Options& options);
int RunWrite(const Options& options);
int RunPoll(const Options& options);
int RunScan(const Options& options);
int RunBrowse(const Options& options);
int RunDump(const Options& options);
int RunRestore(const Options& options);
int RunPorts(const Options& options);

// Words for a result code of a read or write.
std::string ResultText(int result);

}  // namespace qelhost
