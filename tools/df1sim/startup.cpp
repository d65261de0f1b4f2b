// Starting and stopping the simulator on a pseudo-terminal, a serial device
// or a descriptor the caller opened.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "df1sim/simulator_impl.h"
#include "qel/posix_line.h"

namespace df1sim {

namespace {

// The Windows parity code of a parity letter, as the driver's line settings
// count them (0 none, 1 odd, 2 even).
int ParityCode(char parity) { return parity == 'O' ? 1 : parity == 'E' ? 2 : 0; }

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
  speed_t speed{};
  if (c.baud <= 0 || !qel::posix_line::SpeedCode(static_cast<uint32_t>(c.baud), &speed))
    throw std::runtime_error("unsupported baud rate " + std::to_string(c.baud) +
                             " (50 to 57600 in the standard steps, as the driver takes them)");
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    throw std::runtime_error(path + " is not a serial port");
  }
  // Set as the driver sets its port, and checked to have stuck: a device
  // that drops a setting would be served in a format the host does not use.
  const bool set = qel::posix_line::ApplyFormat(t, static_cast<uint32_t>(c.baud), c.dataBits,
                                                ParityCode(c.parity), c.stopBits == 2 ? 2 : 0);
  if (set && qel::posix_line::IsPseudoTerminal(fd)) qel::posix_line::KeepPseudoTerminalFormat(t);
  termios applied{};
  if (!set || tcsetattr(fd, TCSANOW, &t) != 0 || tcgetattr(fd, &applied) != 0 ||
      !qel::posix_line::FormatStuck(applied, t)) {
    close(fd);
    throw std::runtime_error("cannot set " + path + " to " + std::to_string(c.baud) + " baud, " +
                             std::to_string(c.dataBits) + " data bits, parity " + std::string(1, c.parity) +
                             ", " + std::to_string(c.stopBits) + " stop bits: the device does not take it");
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
