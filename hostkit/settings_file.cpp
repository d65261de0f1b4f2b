/*
 * Writes and reads the settings file of one connection. The file name comes from the connection
 * number, the text holds a STATION and a CHECKSUM line, and reading parses lines leniently,
 * keeping only the values the checks accept.
 */
#include "hostkit/settings_file.h"

#include <cctype>
#include <cstdio>
#include <fstream>

namespace hostkit {
namespace {

// An empty folder gives the bare name, relative to the working folder. A '/' is added unless the
// folder already ends in '/' or '\'; for example, "data" gives "data/qelDA301.int".
std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

}  // namespace

std::string SettingsFileName(int connection) {
  char name[32];
  // %.2d pads to two digits: 1 gives "qelDA301.int" and 123 gives "qelDA3123.int".
  std::snprintf(name, sizeof name, "qelDA3%.2d.int", connection);
  return name;
}

std::string SettingsFileText(int localStation, bool crc) {
  return "STATION=" + std::to_string(localStation) + "\nCHECKSUM=" + (crc ? "CRC" : "BCC") + "\n";
}

bool WriteSettingsFile(const std::string& folder, int connection, int localStation, bool crc,
                       std::string& error) {
  const std::string name = SettingsFileName(connection);
  std::ofstream file(InFolder(folder, name), std::ios::binary | std::ios::trunc);
  file << SettingsFileText(localStation, crc);
  file.close();
  // Checked after close, so an error while flushing also counts as a failed write.
  if (!file) {
    error = "cannot write the settings file " + name + " in " +
            (folder.empty() ? std::string("the working folder") : "the folder " + folder);
    return false;
  }
  return true;
}

SettingsFileContents ReadSettingsFile(const std::string& folder, int connection) {
  SettingsFileContents contents;
  std::ifstream file(InFolder(folder, SettingsFileName(connection)), std::ios::binary);
  // A missing file leaves `exists` false, `station` -1 and `crc` false, because the loop never
  // runs.
  contents.exists = static_cast<bool>(file);
  std::string line;
  while (std::getline(file, line)) {
    std::string kept;
    for (char c : line)
      if (c > 0x20 && c < 0x7F) kept += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (kept.find("STATION") != std::string::npos) {
      const size_t equals = kept.find('=');
      if (equals != std::string::npos) {
        size_t at = equals + 1, digits = 0;
        int value = 0;
        while (at < kept.size() && std::isdigit(static_cast<unsigned char>(kept[at])) && digits < 6) {
          value = value * 10 + (kept[at++] - '0');
          ++digits;
        }
        // Up to six digits right after the first '=' are read, and the value is kept only if it is
        // 63 or less. "STATION=07" gives 7, "STATION=64" is ignored, and a later valid line
        // replaces an earlier one.
        if (digits > 0 && value <= 63) contents.station = value;
      }
    } else if (kept.find("CHECKSUM") != std::string::npos && kept.find("CRC") != std::string::npos) {
      contents.crc = true;
    }
  }
  return contents;
}

bool SettingsFileSaysCrc(const std::string& folder, int connection) {
  return ReadSettingsFile(folder, connection).crc;
}

}  // namespace hostkit
