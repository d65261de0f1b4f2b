#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "hostkit/serial_ports.h"

namespace hostkit {
namespace {

constexpr size_t kMaxPorts = 256;

bool IsSerialName(const std::string& n) {
  for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
    const std::string p = prefix;
    if (n.size() > p.size() && n.compare(0, p.size(), p) == 0 &&
        std::all_of(n.begin() + static_cast<long>(p.size()), n.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  }
  return false;
}

// A ttyS port the kernel found no UART for has type 0 in sysfs; opening it
// would only give an error (and opening a real one raises its DTR line).
bool HasHardware(const std::string& name) {
  if (name.rfind("ttyS", 0) != 0) return true;
  std::ifstream type("/sys/class/tty/" + name + "/type");
  int code = -1;
  if (!(type >> code)) return true;  // not known: listed
  return code != 0;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

std::vector<SerialPortInfo> ListSerialPorts(const std::string& devFolder, bool all) {
  std::vector<SerialPortInfo> ports;
  DIR* dir = opendir(devFolder.c_str());
  if (!dir) return ports;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (!IsSerialName(name) || (!all && !HasHardware(name))) continue;
    SerialPortInfo info;
    info.name = name;
    info.path = devFolder + "/" + name;
    struct stat st {};
    if (stat(info.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (group* g = getgrgid(st.st_gid)) info.group = g->gr_name;
    info.mayOpen = access(info.path.c_str(), R_OK | W_OK) == 0;
    ports.push_back(info);
    if (ports.size() >= kMaxPorts) break;
  }
  closedir(dir);
  // ttyS2 before ttyS10: by the letters, then by the number.
  auto key = [](const std::string& n) {
    const size_t digits = n.find_first_of("0123456789");
    return std::make_pair(n.substr(0, digits), std::atol(n.c_str() + digits));
  };
  std::sort(ports.begin(), ports.end(),
            [&](const SerialPortInfo& a, const SerialPortInfo& b) { return key(a.name) < key(b.name); });
  // The stable names, and who holds each port.
  const std::string byIdFolder = devFolder + "/serial/by-id";
  if (DIR* ids = opendir(byIdFolder.c_str())) {
    int seen = 0;
    while (dirent* e = readdir(ids)) {
      if (e->d_name[0] == '.' || ++seen > 1024) continue;
      const std::string link = byIdFolder + "/" + e->d_name;
      const std::string target = RealPath(link);
      for (auto& p : ports)
        if (!target.empty() && RealPath(p.path) == target) p.byId.push_back(link);
    }
    closedir(ids);
  }
  for (auto& p : ports) p.holders = FindHolders(p.path);
  return ports;
}

}  // namespace hostkit
