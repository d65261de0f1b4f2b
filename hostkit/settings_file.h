// The settings file the driver reads when a connection opens: qelDA3NN.int
// in the working folder, NN the connection number, with the driver's own
// station and the check it puts on frames.
#pragma once

#include <string>

namespace hostkit {

// qelDA301.int for connection 1; two digits at least, as the driver names it.
std::string SettingsFileName(int connection);

// "STATION=5\nCHECKSUM=CRC\n": the lines the driver looks for.
std::string SettingsFileText(int localStation, bool crc);

// Writes the file for `connection` into `folder` (the working folder when
// empty). False with `error` set when it cannot be written.
bool WriteSettingsFile(const std::string& folder, int connection, int localStation, bool crc,
                       std::string& error);

// The station the driver takes when there is no settings file.
constexpr int kDriverDefaultStation = 8;

// What a settings file holds, read the way the driver reads it.
struct SettingsFileContents {
  bool exists = false;
  int station = -1;  // -1: no STATION line with a number the driver takes
  bool crc = false;
};
SettingsFileContents ReadSettingsFile(const std::string& folder, int connection);

// Whether the file for `connection` in `folder` asks for CRC, read the way the
// driver reads it (a CHECKSUM line naming CRC, not on a STATION line). False
// when there is no such file.
bool SettingsFileSaysCrc(const std::string& folder, int connection);

}  // namespace hostkit
