#include "serial/posix_termios.h"

namespace qel::serial {
namespace {

struct SpeedEntry {
  uint32_t baud;
  speed_t code;
};
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},   {200, B200},
    {300, B300},   {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400}, {4800, B4800},
    {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
};

}  // namespace

bool SpeedCode(uint32_t baud, speed_t* code) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.baud == baud) {
      *code = e.code;
      return true;
    }
  }
  return false;
}

uint32_t BaudOf(speed_t code) {
  for (const SpeedEntry& e : kSpeeds) {
    if (e.code == code) return e.baud;
  }
  return 0;
}

const tcflag_t kFormatBits = CSIZE | PARENB | PARODD | CSTOPB
#if defined(CMSPAR)
                             | CMSPAR
#endif
    ;

bool ApplyLineFormat(termios& t, const LineSettings& s) {
  speed_t speed{};
  if (!SpeedCode(s.baudRate, &speed)) return false;

  tcflag_t size = 0;
  switch (s.dataBits & 0xFF) {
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
  switch (s.parity & 0xFF) {
    case 0:
      break;
    case 1:
      parity = PARENB | PARODD;
      break;
    case 2:
      parity = PARENB;
      break;
#if defined(CMSPAR)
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

  tcflag_t stop = 0;
  switch (s.stopBits & 0xFF) {
    case 0:
      break;
    case 2:
      stop = CSTOPB;
      break;
    default:
      return false;  // 1.5 stop bits: not a termios setting
  }

  // Received bytes pass unchanged, parity errors included (the frame check
  // catches them); no flow control in either direction.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                      IXOFF | IXANY | INPCK | IGNPAR);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~(kFormatBits | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL | size | parity | stop;
  return ::cfsetispeed(&t, speed) == 0 && ::cfsetospeed(&t, speed) == 0;
}

}  // namespace qel::serial
