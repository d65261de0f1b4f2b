// POSIX serial backend: raw termios on a descriptor opened non-blocking, every
// wait a poll against a deadline on the monotonic clock.
//
// The layer keeps no state of its own, yet each port needs its read time-out.
// It lives in the device itself: termios c_cc[VTIME] and c_cc[VMIN] hold it as
// a 15-bit count of 10 ms units (VTIME: 0x80 | low 7 bits, VMIN: the high 8
// bits). On a descriptor that is read only after poll() and with O_NONBLOCK,
// the kernel never waits on VMIN/VTIME; VTIME is kept nonzero so that poll()
// reports a single waiting byte as readable (with VTIME 0 and VMIN n it would
// wait for n bytes). A device without that mark has the time-out of a freshly
// opened port.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "qel/posix_line.h"
#include "serial/port.h"
#include "serial/posix_termios.h"

namespace qel::serial {
namespace {

constexpr int32_t kMaxTimeoutUnits = 0x7FFF;  // 327.67 s
constexpr int32_t kOpenTimeoutUnits = static_cast<int32_t>(kOpenReadTimeoutMs / 10);
constexpr int32_t kPurgeTimeoutUnits = 5;
constexpr size_t kPurgeChunk = 512;
constexpr int kPurgeMaxReads = 64;
constexpr uint8_t kTimeoutMark = 0x80;

int FdOf(PortHandle handle) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value - 1 > static_cast<uintptr_t>(INT_MAX)) return -1;
  return static_cast<int>(value - 1);
}

// Descriptor 0 is free when a host runs without standard input, so the handle
// is the descriptor plus one: an open port is never null.
PortHandle HandleOf(int fd) { return reinterpret_cast<PortHandle>(static_cast<uintptr_t>(fd) + 1); }

// Closes the descriptor on every failure path of opening; clears the
// terminal's exclusive mode first when this descriptor set it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ < 0) return;
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  void MarkExclusive() { exclusive_ = true; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
  bool exclusive_ = false;
};

int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Milliseconds for poll(), rounded up so that a wait never ends early.
int PollMs(int64_t leftNs) {
  const int64_t ms = (leftNs + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int32_t NormalizeUnits(int32_t units) {
  if (units <= 0) return kDefaultTimeoutUnits;
  return units > kMaxTimeoutUnits ? kMaxTimeoutUnits : units;
}

void StoreTimeout(termios& t, int32_t units) {
  t.c_cc[VTIME] = static_cast<cc_t>(kTimeoutMark | (units & 0x7F));
  t.c_cc[VMIN] = static_cast<cc_t>((units >> 7) & 0xFF);
}

int32_t StoredTimeout(const termios& t) {
  if ((t.c_cc[VTIME] & kTimeoutMark) == 0) return kOpenTimeoutUnits;
  return (static_cast<int32_t>(t.c_cc[VMIN]) << 7) | (t.c_cc[VTIME] & 0x7F);
}

// The port's read time-out in ms; a device without termios (the null device)
// has that of a freshly opened port.
int64_t ReadTimeoutMs(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return kOpenReadTimeoutMs;
  return static_cast<int64_t>(StoredTimeout(t)) * 10;
}

// One platform read: returns once n bytes have arrived or *timeoutMs has
// passed since the call began, with *got the bytes stored (possibly none).
// False on failure, including a device that is readable but gives 0 bytes
// (vanished, hung up, or at end of file): that is never retried in a loop.
// A negative *timeoutMs is the port's own, read from the device only when the
// read has to wait: a reply taken one byte per call would otherwise cost a
// second system call for every byte that is already there. extraMs lengthens
// this one read's wait, which then ends with the first bytes that come.
bool ReadWithin(int fd, uint8_t* buffer, size_t n, int64_t* timeoutMs, size_t* got, int64_t extraMs = 0) {
  *got = 0;
  const int64_t start = NowNs();
  bool hangup = false;
  while (*got < n) {
    const ssize_t r = ::read(fd, buffer + *got, n - *got);
    if (r > 0) {
      *got += static_cast<size_t>(r);
      // The longer wait is for the first bytes only.
      if (extraMs != 0) return true;
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (hangup) return false;
    if (*timeoutMs < 0) *timeoutMs = ReadTimeoutMs(fd);
    const int64_t left = start + (*timeoutMs + extraMs) * 1000000 - NowNs();
    if (left <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, PollMs(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (pr == 0) return true;
    if (p.revents & POLLNVAL) return false;
    // Readable, or an error or hang-up that the next read reports.
    hangup = (p.revents & (POLLHUP | POLLERR)) != 0 && (p.revents & POLLIN) == 0;
  }
  return true;
}

// A device without modem-control lines (a pseudo-terminal) is not a failure.
bool SetModemLine(int fd, int line, bool on) {
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0) return true;
  return errno == ENOTTY || errno == EINVAL;
}

// RTS toggle is the kernel's RS-485 mode; only its enable flag is changed.
bool ApplyRs485(int fd, bool toggle) {
#if defined(TIOCGRS485) && defined(TIOCSRS485)
  serial_rs485 rs485{};
  if (::ioctl(fd, TIOCGRS485, &rs485) != 0) return !toggle;
  const bool enabled = (rs485.flags & SER_RS485_ENABLED) != 0;
  if (enabled == toggle) return true;
  if (toggle) {
    rs485.flags |= SER_RS485_ENABLED;
  } else {
    rs485.flags &= ~static_cast<decltype(rs485.flags)>(SER_RS485_ENABLED);
  }
  return ::ioctl(fd, TIOCSRS485, &rs485) == 0;
#else
  (void)fd;
  return !toggle;
#endif
}

bool ApplyControlLines(int fd, uint16_t controlFlags) {
  const DtrControl dtr = DtrFromFlags(controlFlags);
  const RtsControl rts = RtsFromFlags(controlFlags);
  // Hardware handshake would need CRTSCTS, which also turns on output flow
  // control: refused rather than half done.
  if (dtr == DtrControl::kHandshake || rts == RtsControl::kHandshake) return false;
  if (!ApplyRs485(fd, rts == RtsControl::kToggle)) return false;
  if (!SetModemLine(fd, TIOCM_DTR, dtr == DtrControl::kEnable)) return false;
  if (rts != RtsControl::kToggle && !SetModemLine(fd, TIOCM_RTS, rts == RtsControl::kEnable)) return false;
  return true;
}

// How long a write may take: twice the line time of the bytes (ten bits each)
// and a second more. A device that takes nothing for that long is stuck.
int64_t WriteBudgetMs(int fd, uint32_t count) {
  termios t{};
  uint32_t baud = 0;
  if (::tcgetattr(fd, &t) == 0) baud = BaudOf(::cfgetospeed(&t));
  if (baud == 0) return 1000;
  return 1000 + static_cast<int64_t>(count) * 20 * 1000 / baud;
}

}  // namespace

int OpenPort(const LineSettings& settings, PortHandle* handle) {
  if (handle == nullptr) return kPortOpenFailed;
  *handle = nullptr;
  const char* name = settings.portName;
  if (name == nullptr) return kPortOpenFailed;
  const size_t length = ::strnlen(name, kPortNameField);
  if (length >= kPortNameField) return kPortOpenFailed;

  const bool isNull = std::strcmp(name, "NUL") == 0;
  char path[sizeof "/dev/" + kPortNameField];
  if (isNull) {
    std::strcpy(path, "/dev/null");
  } else if (name[0] == '/') {
    std::memcpy(path, name, length + 1);
  } else {
    std::memcpy(path, "/dev/", 5);
    std::memcpy(path + 5, name, length + 1);
  }

  int fd;
  do {
    fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kPortOpenFailed;
  Descriptor port(fd);

  // The null device is one inode for the whole system: neither locked nor
  // configured.
  if (isNull) {
    *handle = HandleOf(port.Release());
    return kPortOk;
  }

  // flock holds against root and against a second descriptor in this same
  // process; TIOCEXCL keeps other users from even opening the terminal.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return kPortOpenFailed;
  if (::ioctl(fd, TIOCEXCL) == 0) {
    port.MarkExclusive();
  } else if (errno != EINVAL && errno != ENOTTY) {
    return kPortOpenFailed;
  }

  termios t{};
  if (::tcgetattr(fd, &t) != 0) return kPortGetStateFailed;

  StoreTimeout(t, kOpenTimeoutUnits);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return kPortOpenFailed;

  if (!ApplyLineFormat(t, settings)) return kPortSetStateFailed;
  if (posix_line::IsPseudoTerminal(fd)) posix_line::KeepPseudoTerminalFormat(t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return kPortSetStateFailed;
  termios applied{};
  if (::tcgetattr(fd, &applied) != 0) return kPortSetStateFailed;
  if (!posix_line::FormatStuck(applied, t)) return kPortSetStateFailed;
  if (!ApplyControlLines(fd, settings.controlFlags)) return kPortSetStateFailed;

  *handle = HandleOf(port.Release());
  return kPortOk;
}

int ClosePort(PortHandle handle) {
  const int fd = FdOf(handle);
  if (fd < 0) return kPortIoFailed;
  // TIOCEXCL belongs to the terminal and outlives the descriptor.
  ::ioctl(fd, TIOCNXCL);
  // Linux releases the descriptor even when close() is interrupted; reporting
  // that as a failure would have the caller keep a number that may be reused.
  if (::close(fd) != 0 && errno != EINTR) return kPortIoFailed;
  return kPortOk;
}

int32_t SetReadTimeout(PortHandle handle, int32_t units) {
  const int fd = FdOf(handle);
  termios t{};
  if (fd < 0 || ::tcgetattr(fd, &t) != 0) return 0;
  const int32_t previous = StoredTimeout(t);
  const int32_t wanted = NormalizeUnits(units);
  if (wanted != previous) {
    StoreTimeout(t, wanted);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return 0;
  }
  return previous;
}

int PurgeInput(PortHandle handle) {
  const int fd = FdOf(handle);
  int waiting = 0;
  if (fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) return 0;

  const int32_t previous = SetReadTimeout(handle, kPurgeTimeoutUnits);
  int64_t timeoutMs = fd >= 0 ? ReadTimeoutMs(fd) : 0;
  uint8_t scratch[kPurgeChunk];
  bool failed = false;
  // Drained by reading, not with tcflush: the short reads also take the
  // bytes still on their way (the rest of a reply being sent), which a flush
  // would leave to arrive after it. Bounded: a line that never stops talking
  // cannot hold the caller here.
  for (int i = 0; i < kPurgeMaxReads; ++i) {
    size_t got = 0;
    if (fd < 0 || !ReadWithin(fd, scratch, sizeof scratch, &timeoutMs, &got)) {
      failed = true;
      break;
    }
    if (got < sizeof scratch) break;
  }
  if (previous != 0) SetReadTimeout(handle, previous);
  return failed ? 1 : 0;
}

int WritePort(PortHandle handle, const uint8_t* data, uint32_t count, uint32_t* written) {
  if (written != nullptr) *written = 0;
  const int fd = FdOf(handle);
  if (fd < 0 || (data == nullptr && count != 0)) return kPortIoFailed;
  // The budget needs the line speed from the device: asked for only when
  // the device does not take the bytes at once.
  const int64_t start = NowNs();
  int64_t budgetMs = -1;
  uint32_t done = 0;
  int result = kPortOk;
  while (done < count) {
    const ssize_t w = ::write(fd, data + done, count - done);
    if (w > 0) {
      done += static_cast<uint32_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      result = kPortIoFailed;
      break;
    }
    if (budgetMs < 0) budgetMs = WriteBudgetMs(fd, count);
    const int64_t left = start + budgetMs * 1000000 - NowNs();
    if (left <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    const int pr = ::poll(&p, 1, PollMs(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || (p.revents & (POLLERR | POLLNVAL))) {
      result = kPortIoFailed;
      break;
    }
    if (pr == 0) break;
  }
  if (written != nullptr) *written = done;
  if (result != kPortOk) return result;
  return done == count ? kPortOk : kPortShortWrite;
}

int ReadPort(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received) {
  return ReadPortAfterWrite(handle, buffer, count, received, 0);
}

int ReadPortAfterWrite(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t* received,
                       uint32_t sendingMs) {
  if (received != nullptr) *received = 0;
  const int fd = FdOf(handle);
  if (fd < 0 || (buffer == nullptr && count != 0)) return kPortIoFailed;
  int64_t timeoutMs = -1;  // read from the device at the first wait
  int64_t extraMs = sendingMs;
  uint32_t total = 0;
  // Each platform read waits at most the time-out for the bytes still
  // missing; one that delivers nothing ends the read.
  while (total < count) {
    size_t got = 0;
    const bool ok = ReadWithin(fd, buffer + total, count - total, &timeoutMs, &got, extraMs);
    extraMs = 0;
    total += static_cast<uint32_t>(got);
    if (received != nullptr) *received = total;
    if (!ok || got == 0) return kPortIoFailed;
  }
  return kPortOk;
}

}  // namespace qel::serial
