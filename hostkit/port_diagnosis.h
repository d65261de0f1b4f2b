// Why a serial port could not be opened, in words: the driver reports only a
// result code, so the host probes the device itself afterwards and names
// what it finds (missing, no permission and the group to join, held by which
// program, not a serial device, a line setting the device cannot do).
#pragma once

#include <string>
#include <vector>

namespace hostkit {

// A program that has the device open.
struct PortHolder {
  int pid = 0;
  std::string command;  // its name (from /proc/PID/comm), may be empty
};

// The facts a probe gathers; DescribePortProblem turns them into words, so
// that every case can be tested without the device.
struct PortProbe {
  std::string name;  // as the user gave it ("ttyUSB0", "/dev/serial/by-id/...")
  std::string path;  // the path opened
  bool exists = false;
  bool isCharDevice = false;
  bool isRegularFile = false;
  bool isDirectory = false;
  int openErrno = 0;       // of open(); 0 when it opened
  bool locked = false;     // opened, but another descriptor holds its lock or exclusive mode
  bool isTerminal = true;  // tcgetattr worked
  std::string group;       // the device's group ("dialout")
  bool userInGroup = false;
  bool runningAsRoot = false;
  std::vector<PortHolder> holders;
  // Line settings the device refused ("14400 baud", "1.5 stop bits", "mark parity").
  std::vector<std::string> refusedSettings;
  std::vector<std::string> similarDevices;  // existing serial devices, for a missing one
};

// The line a probe tries, as the driver would set it.
struct ProbeLine {
  int baud = 19200;
  int dataBits = 8;
  int parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits = 0;  // 0 one, 1 one and a half, 2 two
};

// Words for the probe's findings; empty when it found nothing wrong.
std::string DescribePortProblem(const PortProbe& probe);

// The path the driver opens for a port name: "NUL", a path starting with /,
// or a name under /dev.
std::string PortPath(const std::string& name);

// Probes the port (Linux: stat, open as the driver does, lock, termios with
// `line`); closes it again. On Windows only what the name says is known.
PortProbe ProbePort(const std::string& name, const ProbeLine& line);

// The processes with the file open, found through /proc/*/fd (bounded).
std::vector<PortHolder> FindHolders(const std::string& path);

// What is wrong with the settings file the driver reads for a connection,
// in words naming the file; empty when it is usable or missing (the driver
// then uses its defaults).
std::string SettingsFileProblem(const std::string& folder, int connection);

}  // namespace hostkit
