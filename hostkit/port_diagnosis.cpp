/*
 * Turns probe findings into one sentence naming the first problem found, maps a port name to the
 * path the driver opens, and checks a connection's settings file the way the driver reads it.
 * DescribePortProblem checks in a fixed order, from a missing device through file type and open
 * errors to line settings, so only the earliest matching case is reported.
 */
#include "hostkit/port_diagnosis.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "hostkit/settings_file.h"

namespace hostkit {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

// The match is by substring on the refused setting's text, so "14400 baud" gets the baud hint; any
// other text is returned as it is.
std::string SettingHint(const std::string& refused) {
  if (refused.find("baud") != std::string::npos)
    return refused +
           " (the rates a serial device takes are 50 to 57600 in the standard steps: 1200, 2400, 4800, 9600, "
           "19200, 38400, 57600)";
  if (refused.find("1.5 stop") != std::string::npos)
    return refused + " (a serial device on this system has 1 or 2 stop bits: give --stop-bits 1 or 2)";
  if (refused.find("parity") != std::string::npos)
    return refused + " (this device has no mark or space parity: give --parity none, odd or even)";
  return refused;
}

}  // namespace

std::string PortPath(const std::string& name) {
  if (name == "NUL") return "/dev/null";
  // A name starting with / is already a path; anything else, even a name with slashes inside, is
  // taken under /dev.
  if (!name.empty() && name[0] == '/') return name;
  return "/dev/" + name;
}

std::string DescribePortProblem(const PortProbe& p) {
  const std::string path = p.path.empty() ? PortPath(p.name) : p.path;
  if (!p.exists) {
    std::string text = "there is no device " + path + " (a USB adapter that is unplugged has none)";
    if (!p.similarDevices.empty())
      text += "; serial devices here: " + Joined(p.similarDevices) + " (qelhost ports lists them)";
    else
      text += "; qelhost ports lists the serial devices there are";
    return text;
  }
  if (p.isDirectory) return path + " is a folder, not a serial device";
  if (p.isRegularFile) return path + " is a regular file, not a serial device";
  if (!p.isCharDevice) return path + " is not a serial device (not a character device)";
  if (p.openErrno == EACCES || p.openErrno == EPERM) {
    std::string text = "permission denied on " + path;
    if (p.group.empty() || p.group == "root")
      return text + ": only root may open it; run as root or change its permissions";
    if (p.userInGroup)
      return text + ": it belongs to group " + p.group +
             ", and you are in that group, but the device does not let its group open it, or you joined the "
             "group after you logged in (log in again)";
    return text + ": it belongs to group " + p.group + "; join it with 'sudo usermod -aG " + p.group +
           " $USER' and log in again";
  }
  // A lock held after a successful open is reported the same way as EBUSY.
  if (p.openErrno == EBUSY || p.locked) {
    std::string text = path + " is in use by another program";
    if (!p.holders.empty()) {
      std::vector<std::string> who;
      for (const auto& h : p.holders)
        who.push_back("process " + std::to_string(h.pid) + (h.command.empty() ? "" : " (" + h.command + ")"));
      text += ": " + Joined(who) + (who.size() == 1 ? " has" : " have") + " it open; end that program first";
    } else if (!p.runningAsRoot) {
      text += " (no process of yours has it open; run 'sudo qelhost ports' to see which process holds it)";
    }
    return text;
  }
  if (p.openErrno == ENXIO || p.openErrno == ENODEV || p.openErrno == EIO)
    return path + " exists but does not respond (" + std::strerror(p.openErrno) +
           "): no hardware behind it, or an adapter that was unplugged";
  if (p.openErrno != 0) return "cannot open " + path + ": " + std::strerror(p.openErrno);
  // This is checked only once the open worked: a device that opens but fails tcgetattr takes no
  // line settings.
  if (!p.isTerminal) return path + " is not a serial device: it takes no line settings";
  if (!p.refusedSettings.empty()) {
    std::vector<std::string> hints;
    for (const auto& r : p.refusedSettings) hints.push_back(SettingHint(r));
    return path + " cannot do " + Joined(hints);
  }
  return "";
}

std::string SettingsFileProblem(const std::string& folder, int connection) {
  const std::string name = SettingsFileName(connection);
  const std::string path = folder.empty() ? name : folder + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) return "";  // missing or unreadable: the driver uses its defaults
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file over 1 MiB is rejected before any parsing.
  if (bytes.size() > 1 << 20) return "the settings file " + path + " is far too large to be one";
  // Read as the driver reads it: blanks, control bytes and bytes above 0x7F
  // dropped, lines up to a line feed, a last line without one kept only when
  // it holds at least 10 characters.
  bool station = false, shortLast = false;
  std::string line;
  // Upper-cases a copy and looks for STATION anywhere in the line, so a lower-case station=0
  // counts too.
  auto judge = [&](std::string l) {
    for (char& c : l)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (l.find("STATION") != std::string::npos) station = true;
  };
  for (unsigned char c : bytes) {
    if (c == '\n') {
      judge(line);
      line.clear();
    } else if (c > 0x20 && c < 0x80) {
      line.push_back(static_cast<char>(c));
    }
  }
  if (!line.empty()) {
    // A short last line is still searched for STATION, so the message can say why it was dropped:
    // "STATION=0" is 9 characters, and without a final line feed the driver ignores it.
    if (line.size() >= 10)
      judge(line);
    else {
      for (char& c : line)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      shortLast = line.find("STATION") != std::string::npos;
    }
  }
  // A STATION on any judged line is enough, even when a short last line also has one.
  if (station) return "";
  if (shortLast)
    return "the settings file " + path +
           " ends in a STATION line without a line feed, and the driver drops a "
           "last line shorter than 10 characters: end the line with a line feed (or give --local-station)";
  return "the settings file " + path +
         " has no STATION line, so the driver refuses to open the connection: add a line such as STATION=0 "
         "(the driver's own station) and CHECKSUM=BCC or CHECKSUM=CRC, or give --local-station";
}

}  // namespace hostkit
