#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostkit/serial_line.h"

namespace hostkit {
namespace {

struct Speed {
  int baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},   {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
};

const tcflag_t kFormat = CSIZE | PARENB | PARODD | CSTOPB
#ifdef CMSPAR
                         | CMSPAR
#endif
    ;

bool SpeedOf(int baud, speed_t& code) {
  for (const Speed& s : kSpeeds)
    if (s.baud == baud) {
      code = s.code;
      return true;
    }
  return false;
}

bool IsPtySlave(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

// Raw mode and the format, as the driver sets its port; false for what
// termios cannot say.
bool Apply(termios& t, const SerialLine& line, bool pty) {
  speed_t speed{};
  if (!SpeedOf(line.baud, speed)) return false;
  tcflag_t size;
  switch (line.dataBits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      return false;
  }
  tcflag_t parity = 0;
  switch (line.parity) {
    case 0:
      break;
    case 1:
      parity = PARENB | PARODD;
      break;
    case 2:
      parity = PARENB;
      break;
#ifdef CMSPAR
    case 3:
      parity = PARENB | PARODD | CMSPAR;
      break;
    case 4:
      parity = PARENB | CMSPAR;
      break;
#endif
    default:
      return false;
  }
  if (line.stopBits != 0 && line.stopBits != 2) return false;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | INPCK | IGNPAR);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(kFormat | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | size | parity | (line.stopBits == 2 ? CSTOPB : 0);
  // A pseudo-terminal stays at 8 bits without parity whatever is asked.
  if (pty) t.c_cflag = (t.c_cflag & ~(kFormat & ~tcflag_t{CSTOPB})) | CS8;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return cfsetispeed(&t, speed) == 0 && cfsetospeed(&t, speed) == 0;
}

bool Sticks(int fd, const termios& t) {
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  termios applied{};
  if (tcgetattr(fd, &applied) != 0) return false;
  return (applied.c_cflag & kFormat) == (t.c_cflag & kFormat) && cfgetospeed(&applied) == cfgetospeed(&t);
}

const char* ParityWord(int p) {
  static const char* words[] = {"no", "odd", "even", "mark", "space"};
  return p >= 0 && p < 5 ? words[p] : "unknown";
}

}  // namespace

std::string LineShortText(const SerialLine& line) {
  static const char letters[] = {'N', 'O', 'E', 'M', 'S'};
  const char parity = line.parity >= 0 && line.parity < 5 ? letters[line.parity] : '?';
  const char* stop = line.stopBits == 1 ? "1.5" : line.stopBits == 2 ? "2" : "1";
  return std::to_string(line.baud) + " " + std::to_string(line.dataBits) + parity + stop;
}

std::vector<std::string> RefusedSettings(int fd, const SerialLine& line) {
  std::vector<std::string> refused;
  speed_t speed{};
  if (!SpeedOf(line.baud, speed)) refused.push_back(std::to_string(line.baud) + " baud");
  if (line.stopBits == 1) refused.push_back("1.5 stop bits");
  if (line.dataBits < 5 || line.dataBits > 8) refused.push_back(std::to_string(line.dataBits) + " data bits");
  if (line.parity < 0 || line.parity > 4) refused.push_back("parity code " + std::to_string(line.parity));
  if (!refused.empty()) return refused;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return {"line settings"};
  const bool pty = IsPtySlave(fd);
  if (!Apply(t, line, pty)) {
    refused.push_back(std::string(ParityWord(line.parity)) + " parity");
    return refused;
  }
  if (!Sticks(fd, t)) {
    // Find which part: the parity first (mark and space are the usual ones).
    SerialLine plain = line;
    plain.parity = 0;
    termios p{};
    tcgetattr(fd, &p);
    if (line.parity != 0 && Apply(p, plain, pty) && Sticks(fd, p))
      refused.push_back(std::string(ParityWord(line.parity)) + " parity");
    else
      refused.push_back(LineShortText(line));
  }
  return refused;
}

int OpenSerialLine(const std::string& path, const SerialLine& line, std::string& error) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = path + " is held by another program";
    close(fd);
    return -1;
  }
  bool exclusive = false;
  if (ioctl(fd, TIOCEXCL) == 0)
    exclusive = true;
  else if (errno != EINVAL && errno != ENOTTY) {
    error = path + " cannot be opened for this program alone";
    close(fd);
    return -1;
  }
  auto fail = [&](const std::string& why) {
    error = why;
    if (exclusive) ioctl(fd, TIOCNXCL);
    close(fd);
    return -1;
  };
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(path + " is not a serial device");
  if (!Apply(t, line, IsPtySlave(fd)) || !Sticks(fd, t))
    return fail(path + " does not take the line settings " + LineShortText(line));
    // The driver opens its port with DTR and RTS off and without RS-485 mode;
    // a device without modem lines (a pseudo-terminal) is no failure.
#if defined(TIOCGRS485) && defined(TIOCSRS485)
  serial_rs485 rs485{};
  if (ioctl(fd, TIOCGRS485, &rs485) == 0 && (rs485.flags & SER_RS485_ENABLED)) {
    rs485.flags &= ~static_cast<decltype(rs485.flags)>(SER_RS485_ENABLED);
    if (ioctl(fd, TIOCSRS485, &rs485) != 0) return fail(path + " cannot leave its RS-485 mode");
  }
#endif
  for (int modemLine : {TIOCM_DTR, TIOCM_RTS}) {
    if (ioctl(fd, TIOCMBIC, &modemLine) != 0 && errno != ENOTTY && errno != EINVAL)
      return fail(path + " does not let its DTR and RTS lines be set");
  }
  return fd;
}

void CloseSerialLine(int fd) {
  if (fd < 0) return;
  ioctl(fd, TIOCNXCL);
  close(fd);
}

}  // namespace hostkit
