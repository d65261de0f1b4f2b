/*
 * Opens a serial device for relaying and checks the line format it takes. OpenSerialLine opens the
 * device, takes an flock and TIOCEXCL exclusive mode, applies raw mode and the format, and reads
 * them back. It then turns off RS-485 and clears DTR and RTS. Apply builds the termios through
 * qel::posix_line, and Sticks writes it and compares what the device reports. RefusedSettings uses
 * the same pair to name the part a device refuses. CloseSerialLine clears the exclusive mode
 * before closing.
 */
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostkit/serial_line.h"
#include "qel/posix_line.h"

namespace hostkit {
namespace {

namespace pl = qel::posix_line;

// Raw mode and the format, as the driver sets its port, and reads that
// return at once; false for what termios cannot say.
bool Apply(termios& t, const SerialLine& line, bool pty) {
  // A negative baud is refused before the cast, so -1 never becomes the speed 4294967295.
  if (line.baud < 0 ||
      !pl::ApplyFormat(t, static_cast<uint32_t>(line.baud), line.dataBits, line.parity, line.stopBits))
    return false;
  if (pty) pl::KeepPseudoTerminalFormat(t);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  return true;
}

// tcsetattr succeeds when any part of the change is made, so success alone proves little. The
// settings are read back and compared through pl::FormatStuck.
bool Sticks(int fd, const termios& t) {
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  termios applied{};
  return tcgetattr(fd, &applied) == 0 && pl::FormatStuck(applied, t);
}

// Indexes follow SerialLine::parity codes 0 to 4; any other code gives "unknown".
const char* ParityWord(int p) {
  static const char* words[] = {"no", "odd", "even", "mark", "space"};
  return p >= 0 && p < 5 ? words[p] : "unknown";
}

}  // namespace

std::string LineShortText(const SerialLine& line) {
  static const char letters[] = {'N', 'O', 'E', 'M', 'S'};
  const char parity = line.parity >= 0 && line.parity < 5 ? letters[line.parity] : '?';
  // stopBits 1 gives "1.5", 2 gives "2", and any other value gives "1". For example, baud 19200,
  // dataBits 8, parity 2 and stopBits 0 give "19200 8E1".
  const char* stop = line.stopBits == 1 ? "1.5" : line.stopBits == 2 ? "2" : "1";
  return std::to_string(line.baud) + " " + std::to_string(line.dataBits) + parity + stop;
}

// First checks what needs no device: a baud without a speed code, 1.5 stop bits (always refused),
// data bits outside 5 to 8, and parity outside 0 to 4. If any of these fail, only they are
// returned and the device is untouched.
std::vector<std::string> RefusedSettings(int fd, const SerialLine& line) {
  std::vector<std::string> refused;
  speed_t speed{};
  if (line.baud < 0 || !pl::SpeedCode(static_cast<uint32_t>(line.baud), &speed))
    refused.push_back(std::to_string(line.baud) + " baud");
  if (line.stopBits == 1) refused.push_back("1.5 stop bits");
  if (line.dataBits < 5 || line.dataBits > 8) refused.push_back(std::to_string(line.dataBits) + " data bits");
  if (line.parity < 0 || line.parity > 4) refused.push_back("parity code " + std::to_string(line.parity));
  if (!refused.empty()) return refused;
  termios t{};
  // Unreadable device settings give the single entry "line settings".
  if (tcgetattr(fd, &t) != 0) return {"line settings"};
  const bool pty = pl::IsPseudoTerminal(fd);
  // Every other field was checked above, so a format Apply rejects is reported as its parity.
  if (!Apply(t, line, pty)) {
    refused.push_back(std::string(ParityWord(line.parity)) + " parity");
    return refused;
  }
  // When the device alters the format, the same line with no parity is tried on the current
  // settings. For example, if 19200 8M1 does not stick but 19200 8N1 does, the result is "mark
  // parity".
  if (!Sticks(fd, t)) {
    // Find which part: the parity first (mark and space are the usual ones).
    SerialLine plain = line;
    plain.parity = 0;
    termios p{};
    tcgetattr(fd, &p);
    // A line that already has no parity skips the retry and reports the whole format text.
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
  // Non-blocking, so a port another program has locked fails at once instead of waiting.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = path + " is held by another program";
    close(fd);
    return -1;
  }
  bool exclusive = false;
  // A device that knows no exclusive mode (EINVAL or ENOTTY) is accepted with `exclusive` false.
  // Any other error fails the open.
  if (ioctl(fd, TIOCEXCL) == 0)
    exclusive = true;
  else if (errno != EINVAL && errno != ENOTTY) {
    error = path + " cannot be opened for this program alone";
    close(fd);
    return -1;
  }
  // From here on every failure undoes the exclusive mode it set and closes the descriptor, so the
  // caller never gets a half-set-up descriptor back.
  auto fail = [&](const std::string& why) {
    error = why;
    if (exclusive) ioctl(fd, TIOCNXCL);
    close(fd);
    return -1;
  };
  termios t{};
  if (tcgetattr(fd, &t) != 0) return fail(path + " is not a serial device");
  // The format counts only when it reads back as applied, not just when tcsetattr succeeds.
  if (!Apply(t, line, pl::IsPseudoTerminal(fd)) || !Sticks(fd, t))
    return fail(path + " does not take the line settings " + LineShortText(line));
    // The driver opens its port with DTR and RTS off and without RS-485 mode;
    // a device without modem lines (a pseudo-terminal) is no failure.
#if defined(TIOCGRS485) && defined(TIOCSRS485)
  serial_rs485 rs485{};
  // RS-485 is written only when reading it succeeds and it is enabled. Other flags are kept as
  // read.
  if (ioctl(fd, TIOCGRS485, &rs485) == 0 && (rs485.flags & SER_RS485_ENABLED)) {
    rs485.flags &= ~static_cast<decltype(rs485.flags)>(SER_RS485_ENABLED);
    if (ioctl(fd, TIOCSRS485, &rs485) != 0) return fail(path + " cannot leave its RS-485 mode");
  }
#endif
  // TIOCMBIC clears each line in turn; a failure on DTR returns before RTS is tried.
  for (int modemLine : {TIOCM_DTR, TIOCM_RTS}) {
    if (ioctl(fd, TIOCMBIC, &modemLine) != 0 && errno != ENOTTY && errno != EINVAL)
      return fail(path + " does not let its DTR and RTS lines be set");
  }
  return fd;
}

// A negative descriptor is ignored. TIOCNXCL is sent even when no exclusive mode was set, and its
// result is not checked.
void CloseSerialLine(int fd) {
  if (fd < 0) return;
  ioctl(fd, TIOCNXCL);
  close(fd);
}

}  // namespace hostkit
