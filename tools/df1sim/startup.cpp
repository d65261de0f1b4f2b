// Starting and stopping the simulator on a pseudo-terminal, a serial device
// or a descriptor the caller opened.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "df1sim/simulator_impl.h"

namespace df1sim {

namespace {

speed_t SpeedCode(int baud) {
  switch (baud) {
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return 0;
  }
}

}  // namespace

void Simulator::Impl::Start(int lineFd, int heldSlave, std::string name) {
  auto fail = [&](const std::string& why) {
    close(lineFd);
    if (heldSlave >= 0) close(heldSlave);
    throw std::runtime_error(why);
  };
  if (running) fail("the simulator is already running");
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  fd = lineFd;
  slaveFd = heldSlave;
  {
    std::lock_guard<std::mutex> lock(mu);
    portName = std::move(name);
  }
  stopping = false;
  started = Clock::now();
  line.Attach(fd, wake[0], &stopping,
              ByteTime(config.paceBaud, LineBitsPerByte(config.dataBits, config.parity, config.stopBits)));
  line.SetNoise(
      config.noiseToHost, config.noiseFromHost,
      ByteFormat{config.dataBits, config.parity == 'E' || config.parity == 'O' ? config.parity : 'N',
                 config.stopBits});
  lastAck = 0;
  startDamaged = false;
  running = true;
  thread = std::thread([this] { Run(); });
}

void Simulator::Impl::Stop() {
  if (!running) return;
  stopping = true;
  const char x = 1;
  [[maybe_unused]] const ssize_t w = write(wake[1], &x, 1);
  thread.join();
  running = false;
  close(fd);
  if (slaveFd >= 0) close(slaveFd);
  close(wake[0]);
  close(wake[1]);
  fd = slaveFd = wake[0] = wake[1] = -1;
  changed.notify_all();
}

std::string Simulator::StartOnPty() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0)
    throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  char path[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, path, sizeof path) != 0) {
    close(master);
    throw std::runtime_error("cannot set up the pseudo-terminal");
  }
  // Holding the other end open keeps the master readable while no host has
  // the port open; raw mode, so that nothing echoes or translates bytes
  // before the host configures the port.
  const int slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
  }
  termios t{};
  if (tcgetattr(slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string name = path;
  if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
  impl_->Start(master, slave, name);
  return name;
}

void Simulator::StartOnDevice(const std::string& path) {
  const Config& c = impl_->config;
  const speed_t speed = SpeedCode(c.baud);
  if (speed == 0)
    throw std::runtime_error("unsupported baud rate " + std::to_string(c.baud) +
                             " (300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)");
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    throw std::runtime_error(path + " is not a serial port");
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= c.dataBits == 7 ? CS7 : CS8;
  if (c.parity == 'E' || c.parity == 'O') t.c_cflag |= PARENB;
  if (c.parity == 'O') t.c_cflag |= PARODD;
  if (c.stopBits == 2) t.c_cflag |= CSTOPB;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    close(fd);
    throw std::runtime_error("cannot configure " + path + ": " + std::strerror(errno));
  }
  tcflush(fd, TCIOFLUSH);
  impl_->Start(fd, -1, path);
}

void Simulator::StartOnFd(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    throw std::runtime_error(std::string("cannot duplicate the descriptor: ") + std::strerror(errno));
  fcntl(copy, F_SETFL, fcntl(copy, F_GETFL) | O_NONBLOCK);
  impl_->Start(copy, -1, "fd:" + std::to_string(fd));
}

}  // namespace df1sim
