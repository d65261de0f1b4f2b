// How a serial device's termios is set for a line format, shared by the
// driver's port and the host kit's line monitor so that the monitor opens a
// device exactly as the driver would. POSIX only; not part of the host
// interface (abi.h) and not installed.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cstdint>

namespace qel::posix_line {

struct Speed {
  uint32_t baud;
  speed_t code;
};
inline constexpr Speed kSpeeds[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},   {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
};

// The cflag bits that carry the line format.
inline constexpr tcflag_t kFormatBits = CSIZE | PARENB | PARODD | CSTOPB
#if defined(CMSPAR)
                                        | CMSPAR
#endif
    ;

// The termios speed code of a line speed; false when termios has none
// (14400, 0, ...).
inline bool SpeedCode(uint32_t baud, speed_t* code) {
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) {
      *code = s.code;
      return true;
    }
  }
  return false;
}

inline uint32_t BaudOf(speed_t code) {
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.baud;
  }
  return 0;
}

// Raw mode (no echo, no signals, no translation, no flow control, received
// bytes passed unchanged, parity errors included: the frame check catches
// them) and the format, in the codes of the Windows line settings: parity
// 0 none, 1 odd, 2 even, 3 mark, 4 space; stop bits 0 one, 1 one and a
// half, 2 two. False, with `t` unusable, for what termios cannot say: 1.5
// stop bits, unknown codes, a speed without a code.
inline bool ApplyFormat(termios& t, uint32_t baud, int dataBits, int parity, int stopBits) {
  speed_t speed{};
  if (!SpeedCode(baud, &speed)) return false;

  tcflag_t size = 0;
  switch (dataBits) {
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

  tcflag_t parityBits = 0;
  switch (parity) {
    case 0:
      break;
    case 1:
      parityBits = PARENB | PARODD;
      break;
    case 2:
      parityBits = PARENB;
      break;
#if defined(CMSPAR)
    case 3:
      parityBits = PARENB | PARODD | CMSPAR;
      break;
    case 4:
      parityBits = PARENB | CMSPAR;
      break;
#endif
    default:
      return false;
  }

  tcflag_t stop = 0;
  switch (stopBits) {
    case 0:
      break;
    case 2:
      stop = CSTOPB;
      break;
    default:
      return false;  // 1.5 stop bits: not a termios setting
  }

  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | INPCK | IGNPAR);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(kFormatBits | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | size | parityBits | stop;
  return ::cfsetispeed(&t, speed) == 0 && ::cfsetospeed(&t, speed) == 0;
}

// A Unix98 pseudo-terminal's slave end.
inline bool IsPseudoTerminal(int fd) {
#if defined(__linux__)
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned major = ::major(st.st_rdev);
  return major >= 136 && major <= 143;
#else
  (void)fd;
  return false;
#endif
}

// A pseudo-terminal has no line: the kernel keeps it at 8 bits without
// parity whatever is asked (and glibc then fails tcsetattr), so once the
// codes are known to be valid it is asked for just that.
inline void KeepPseudoTerminalFormat(termios& t) {
  t.c_cflag &= ~(kFormatBits & ~tcflag_t{CSTOPB});
  t.c_cflag |= CS8;
}

// tcsetattr succeeds when any part was taken, and a device drops what its
// hardware cannot do (mark/space parity): whether what the device now holds
// is what was asked.
inline bool FormatStuck(const termios& applied, const termios& asked) {
  return (applied.c_cflag & kFormatBits) == (asked.c_cflag & kFormatBits) &&
         ::cfgetospeed(&applied) == ::cfgetospeed(&asked);
}

}  // namespace qel::posix_line
