#include "hostkit/settings_file.h"

#include <cctype>
#include <cstdio>
#include <fstream>

namespace hostkit {
namespace {

std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

}  // namespace

std::string SettingsFileName(int connection) {
  char name[32];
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
  if (!file) {
    error = "cannot write the settings file " + name + " in " +
            (folder.empty() ? std::string("the working folder") : "the folder " + folder);
    return false;
  }
  return true;
}

bool SettingsFileSaysCrc(const std::string& folder, int connection) {
  std::ifstream file(InFolder(folder, SettingsFileName(connection)), std::ios::binary);
  std::string line;
  bool crc = false;
  while (std::getline(file, line)) {
    for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (line.find("STATION") == std::string::npos && line.find("CHECKSUM") != std::string::npos &&
        line.find("CRC") != std::string::npos)
      crc = true;
  }
  return crc;
}

}  // namespace hostkit
