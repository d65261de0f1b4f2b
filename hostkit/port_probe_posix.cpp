// Probing a serial device on Linux the way the driver opens it, to name why
// an open failed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hostkit/port_diagnosis.h"
#include "hostkit/serial_line.h"

namespace hostkit {
namespace {

// True when `gid` is the effective group or one of the supplementary groups. With more than 256
// supplementary groups getgroups returns -1, the loop does not run, and only the effective group
// counts.
bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return true;
  return false;
}

// Lists entries in /dev named ttyUSB*, ttyACM*, or ttyS followed by at most two characters (ttyS0
// to ttyS99). They come in readdir order, at most 16, and are offered when the asked path does not
// exist.
std::vector<std::string> SerialDeviceNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/dev");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    const std::string n = e->d_name;
    if (n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0 || (n.rfind("ttyS", 0) == 0 && n.size() <= 6))
      names.push_back(n);
    if (names.size() >= 16) break;
  }
  closedir(dir);
  return names;
}

}  // namespace

// Returns the other processes that have `path` open: each /proc/<pid>/fd entry is stat'ed and
// compared with the target. It stops after 100000 /proc entries or 8 holders, and returns an empty
// list when `path` cannot be stat'ed.
std::vector<PortHolder> FindHolders(const std::string& path) {
  std::vector<PortHolder> holders;
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  const int self = getpid();
  int processes = 0;
  while (dirent* p = readdir(proc)) {
    if (++processes > 100000) break;
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    // Skips non-numeric entries such as "self". It also skips this process, whose own probe
    // descriptor would otherwise match, because ProbePort calls this while its descriptor is still
    // open.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    int seen = 0;
    bool holds = false;
    while (dirent* f = readdir(fds)) {
      // Entries past 65536 in one fd folder are still read but never stat'ed.
      if (++seen > 65536 || f->d_name[0] == '.') continue;
      struct stat st {};
      if (stat((fdDir + "/" + f->d_name).c_str(), &st) != 0) continue;
      // A character device matches by device number, so another node for the same device counts as
      // well. Any other file matches by filesystem and inode.
      const bool same = S_ISCHR(target.st_mode) ? S_ISCHR(st.st_mode) && st.st_rdev == target.st_rdev
                                                : st.st_dev == target.st_dev && st.st_ino == target.st_ino;
      if (same) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    PortHolder h;
    h.pid = static_cast<int>(pid);
    // The command stays empty when /proc/<pid>/comm cannot be read.
    std::ifstream comm(std::string("/proc/") + p->d_name + "/comm");
    std::getline(comm, h.command);
    holders.push_back(h);
    if (holders.size() >= 8) break;
  }
  closedir(proc);
  return holders;
}

// Checks the device in the order an open fails: existence, type and group, open, flock, terminal
// settings, then the requested format. Each failing step records its cause and returns.
PortProbe ProbePort(const std::string& name, const ProbeLine& line) {
  PortProbe p;
  p.name = name;
  p.path = PortPath(name);
  p.runningAsRoot = geteuid() == 0;
  struct stat st {};
  // A missing path stops here, so only `similarDevices` and `runningAsRoot` are filled.
  if (stat(p.path.c_str(), &st) != 0) {
    p.similarDevices = SerialDeviceNames();
    return p;
  }
  p.exists = true;
  p.isCharDevice = S_ISCHR(st.st_mode);
  p.isRegularFile = S_ISREG(st.st_mode);
  p.isDirectory = S_ISDIR(st.st_mode);
  if (group* g = getgrgid(st.st_gid)) p.group = g->gr_name;
  p.userInGroup = InGroup(st.st_gid);
  if (!p.isCharDevice) return p;

  // O_NONBLOCK keeps the open from waiting for carrier, and O_NOCTTY keeps the device from
  // becoming the controlling terminal.
  const int fd = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    p.openErrno = errno;
    // Holders are searched only for EBUSY, the error an exclusive-mode port gives. Other errors,
    // such as EACCES, leave `holders` empty.
    if (p.openErrno == EBUSY) p.holders = FindHolders(p.path);
    return p;
  }
  // A non-blocking exclusive flock that fails means another descriptor holds the lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    p.locked = true;
    p.holders = FindHolders(p.path);
    close(fd);
    return p;
  }
  termios original{};
  if (tcgetattr(fd, &original) != 0) {
    p.isTerminal = false;
    close(fd);
    return p;
  }
  SerialLine wanted;
  wanted.baud = line.baud;
  wanted.dataBits = line.dataBits;
  wanted.parity = line.parity;
  wanted.stopBits = line.stopBits;
  p.refusedSettings = RefusedSettings(fd, wanted);
  // RefusedSettings leaves the device in whatever format it last tried, so the settings read
  // before it are written back.
  tcsetattr(fd, TCSANOW, &original);
  close(fd);
  return p;
}

}  // namespace hostkit
