// The POSIX backend on real pseudo-terminals: the test plays the device on the
// master side and looks at the slave's termios through its own descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "serial/port.h"
#include "serial/posix_termios.h"
#include "support/pty.h"

namespace qel::serial {
namespace {

using test::Bytes;
using test::Pty;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int FdOf(PortHandle handle) { return static_cast<int>(reinterpret_cast<uintptr_t>(handle)) - 1; }

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

LineSettings Line(const char* name, uint16_t baud = 9600, uint16_t data = 8, uint16_t stop = 0,
                  uint16_t parity = 0, uint16_t flags = 8) {
  return LineSettings{name, baud, data, stop, parity, flags};
}

int WaitingBytes(PortHandle handle) {
  int waiting = -1;
  ioctl(FdOf(handle), FIONREAD, &waiting);
  return waiting;
}

// Reads the slave's termios through a descriptor of the test's own.
termios SlaveTermios(const Pty& pty) {
  termios t{};
  const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
  }
  return t;
}

int SlaveExclusive(const Pty& pty) {
  int exclusive = -1;
  const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = -1;
  close(fd);
  return exclusive;
}

class PortOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    name_ = pty_.portName();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(ClosePort(handle_), kPortOk);
    }
  }
  void Open(LineSettings settings = Line(nullptr)) {
    settings.portName = name_.c_str();
    ASSERT_EQ(OpenPort(settings, &handle_), kPortOk);
    ASSERT_NE(handle_, nullptr);
  }

  Pty pty_;
  std::string name_;
  PortHandle handle_ = nullptr;
};

// The Windows codes in termios terms (only the low byte of each code counts).
TEST(LineFormat, WindowsCodesMapToTermios) {
  struct Case {
    uint16_t baud, data, stop, parity;
    speed_t speed;
    tcflag_t cflag;  // the format bits expected
  };
  const Case cases[] = {
      {9600, 8, 0, 0, B9600, CS8},
      {19200, 7, 0, 2, B19200, CS7 | PARENB},
      {1200, 7, 2, 1, B1200, CS7 | CSTOPB | PARENB | PARODD},
      {57600, 8, 0, 3, B57600, CS8 | PARENB | PARODD | CMSPAR},
      {300, 5, 0, 4, B300, CS5 | PARENB | CMSPAR},
      {50, 6, 0, 0, B50, CS6},
      {38400, 0x0108, 0x0102, 0x0302, B38400, CS8 | CSTOPB | PARENB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "baud " << c.baud << " data " << c.data << " stop " << c.stop
                                    << " parity " << c.parity);
    termios t{};
    // Start from everything a previous user may have left on.
    t.c_iflag = ~tcflag_t{0};
    t.c_oflag = ~tcflag_t{0};
    t.c_lflag = ~tcflag_t{0};
    t.c_cflag = ~tcflag_t{0} & ~CBAUD;
    ASSERT_TRUE(ApplyLineFormat(t, Line("x", c.baud, c.data, c.stop, c.parity)));
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & kFormatBits, c.cflag);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_iflag &
                 (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | IGNPAR | BRKINT));
    EXPECT_FALSE(t.c_oflag & OPOST);
  }
  struct Refused {
    const char* what;
    uint16_t baud, data, stop, parity;
  };
  for (const Refused& r : {Refused{"1.5 stop bits", 9600, 8, 1, 0}, Refused{"stop code 3", 9600, 8, 3, 0},
                           Refused{"parity code 5", 9600, 8, 0, 5}, Refused{"9 data bits", 9600, 9, 0, 0},
                           Refused{"4 data bits", 9600, 4, 0, 0}, Refused{"14400 baud", 14400, 8, 0, 0},
                           Refused{"0 baud (hang-up)", 0, 8, 0, 0}}) {
    SCOPED_TRACE(r.what);
    termios t{};
    EXPECT_FALSE(ApplyLineFormat(t, Line("x", r.baud, r.data, r.stop, r.parity)));
  }
}

// On a pty the speed, the stop bits and raw mode stick; the kernel keeps a pty
// at 8 bits without parity whatever is asked (it has no line).
TEST_F(PortOnPty, OpeningConfiguresTheDevice) {
  struct Case {
    uint16_t baud, stop, parity;
    speed_t speed;
    bool twoStops;
  };
  // Parity asked again and again on the same pty (a reopen) keeps working.
  for (const Case& c : {Case{9600, 0, 0, B9600, false}, Case{19200, 2, 2, B19200, true},
                        Case{300, 0, 3, B300, false}, Case{19200, 0, 2, B19200, false},
                        Case{19200, 0, 2, B19200, false}, Case{19200, 0, 2, B19200, false}}) {
    SCOPED_TRACE(c.baud);
    PortHandle handle = nullptr;
    ASSERT_EQ(OpenPort(Line(name_.c_str(), c.baud, 7, c.stop, c.parity), &handle), kPortOk);
    const termios t = SlaveTermios(pty_);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_EQ(ClosePort(handle), kPortOk);
  }
}

// What the device cannot be asked for is a configuration failure (5), and the
// failed open leaves nothing behind: no descriptor, no lock, no exclusive mode.
TEST_F(PortOnPty, RefusedConfigurationsFailWithFiveAndLeaveNothingOpen) {
  struct Case {
    const char* what;
    LineSettings settings;
  };
  const Case cases[] = {
      {"1.5 stop bits", Line(nullptr, 9600, 8, 1, 0)},
      {"stop code 3", Line(nullptr, 9600, 8, 3, 0)},
      {"parity code 5", Line(nullptr, 9600, 8, 0, 5)},
      {"9 data bits", Line(nullptr, 9600, 9, 0, 0)},
      {"4 data bits", Line(nullptr, 9600, 4, 0, 0)},
      {"speed without a termios code", Line(nullptr, 14400, 8, 0, 0)},
      {"speed 0 (hang-up)", Line(nullptr, 0, 8, 0, 0)},
      {"DTR handshake", Line(nullptr, 9600, 8, 0, 0, 0x8000)},
      {"RTS handshake", Line(nullptr, 9600, 8, 0, 0, 0x1000)},
      {"RTS toggle without RS-485", Line(nullptr, 9600, 8, 0, 0, 0x2000)},
  };
  const int before = OpenDescriptorCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineSettings settings = c.settings;
    settings.portName = name_.c_str();
    PortHandle handle = reinterpret_cast<PortHandle>(0x1234);
    EXPECT_EQ(OpenPort(settings, &handle), kPortSetStateFailed);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(OpenDescriptorCount(), before);
    EXPECT_EQ(SlaveExclusive(pty_), 0);
  }
  // The device is free again.
  Open();
}

// DTR and RTS enable/disable need modem-control lines, which a pty lacks: that
// is not a failure.
TEST_F(PortOnPty, ModemLineSelectionsOpenOnADeviceWithoutModemLines) {
  for (uint16_t flags : {0x0008, 0x0001, 0x0100, 0x0002, 0x0200, 0x0303, 0x8101, 0x0000}) {
    SCOPED_TRACE(flags);
    PortHandle handle = nullptr;
    EXPECT_EQ(OpenPort(Line(name_.c_str(), 9600, 8, 0, 0, flags), &handle), kPortOk);
    EXPECT_EQ(ClosePort(handle), kPortOk);
  }
}

TEST_F(PortOnPty, OpenIsExclusiveWithinOneProcessAndClosingFreesIt) {
  Open();
  EXPECT_EQ(SlaveExclusive(pty_), 1);
  PortHandle second = nullptr;
  EXPECT_EQ(OpenPort(Line(name_.c_str()), &second), kPortOpenFailed);
  EXPECT_EQ(second, nullptr);
  // The same device by its full path is the same lock.
  EXPECT_EQ(OpenPort(Line(pty_.path().c_str()), &second), kPortOpenFailed);

  EXPECT_EQ(ClosePort(handle_), kPortOk);
  handle_ = nullptr;
  EXPECT_EQ(SlaveExclusive(pty_), 0);
  // Closing the same handle again fails: the descriptor is gone.
  ASSERT_EQ(OpenPort(Line(pty_.path().c_str()), &handle_), kPortOk);
}

TEST_F(PortOnPty, OpenIsExclusiveAcrossProcesses) {
  Open();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PortHandle other = nullptr;
    _exit(OpenPort(Line(name_.c_str()), &other) == kPortOpenFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a second process opened the port";
}

TEST(PortNames, NamesThatCannotOpenGiveOne) {
  const int before = OpenDescriptorCount();
  const char tooLong[12] = {'t', 't', 'y', 'S', '0', '0', '0', '0', '0', '0', '0', '1'};  // no NUL
  for (const char* name : {"ttyNOPE9", "/nope/tty0", "", "pts/999999", tooLong}) {
    SCOPED_TRACE(testing::Message() << "name " << std::string(name, strnlen(name, 12)));
    PortHandle handle = nullptr;
    EXPECT_EQ(OpenPort(Line(name), &handle), kPortOpenFailed);
    EXPECT_EQ(handle, nullptr);
  }
  PortHandle handle = nullptr;
  EXPECT_EQ(OpenPort(Line(nullptr), &handle), kPortOpenFailed);
  EXPECT_EQ(OpenPort(Line("NUL"), nullptr), kPortOpenFailed);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// A device that opens but has no terminal settings: its state cannot be read.
TEST(PortNames, ANonTerminalGivesFourAndIsClosed) {
  char path[] = "/tmp/XXXXXX";  // a port name holds at most 11 characters
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const int before = OpenDescriptorCount();
  PortHandle handle = nullptr;
  EXPECT_EQ(OpenPort(Line(path), &handle), kPortGetStateFailed);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(OpenDescriptorCount(), before);
  unlink(path);
}

// "NUL" is the null device: not locked, not configured, writes go through in
// full and a read ends at once with nothing.
TEST(PortNames, NulIsTheNullDevice) {
  PortHandle first = nullptr, second = nullptr;
  ASSERT_EQ(OpenPort(Line("NUL", 0, 0, 9, 9, 0xFFFF), &first), kPortOk);  // settings ignored
  ASSERT_EQ(OpenPort(Line("NUL"), &second), kPortOk);                     // not exclusive
  EXPECT_NE(first, nullptr);

  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  uint32_t written = 0;
  EXPECT_EQ(WritePort(first, bytes, 5, &written), kPortOk);
  EXPECT_EQ(written, 5u);

  uint8_t buffer[4] = {};
  uint32_t received = 99;
  const auto start = Clock::now();
  EXPECT_EQ(ReadPort(first, buffer, 4, &received), kPortIoFailed);
  EXPECT_EQ(received, 0u);
  EXPECT_LT(MsSince(start), 900) << "the null device must not wait for the read time-out";

  EXPECT_EQ(SetReadTimeout(first, 20), 0) << "the null device has no time-outs";
  EXPECT_EQ(ClosePort(first), kPortOk);
  EXPECT_EQ(ClosePort(second), kPortOk);
}

TEST(PortNames, ANameMayBeAPathOrRelativeToDev) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  for (const std::string& name : {pty.path(), pty.portName()}) {
    SCOPED_TRACE(name);
    PortHandle handle = nullptr;
    ASSERT_EQ(OpenPort(Line(name.c_str()), &handle), kPortOk);
    const uint8_t byte = 0x5A;
    EXPECT_EQ(WritePort(handle, &byte, 1, nullptr), kPortOk);
    EXPECT_EQ(pty.Read(1, 2000), Bytes{0x5A});
    EXPECT_EQ(ClosePort(handle), kPortOk);
  }
}

TEST(NullHandle, EveryOperationFails) {
  uint8_t byte = 0;
  uint32_t count = 7;
  EXPECT_EQ(ClosePort(nullptr), kPortIoFailed);
  EXPECT_EQ(SetReadTimeout(nullptr, 10), 0);
  EXPECT_EQ(PurgeInput(nullptr), 1);
  EXPECT_EQ(WritePort(nullptr, &byte, 1, &count), kPortIoFailed);
  EXPECT_EQ(count, 0u);
  count = 7;
  EXPECT_EQ(ReadPort(nullptr, &byte, 1, &count), kPortIoFailed);
  EXPECT_EQ(count, 0u);
}

// Every byte value crosses unchanged in both directions: no CR/LF
// translation, no XON/XOFF, no stripping, no parity marks.
TEST_F(PortOnPty, EveryByteValuePassesUnchangedBothWays) {
  Open();
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);

  uint32_t written = 0;
  EXPECT_EQ(WritePort(handle_, all.data(), 256, &written), kPortOk);
  EXPECT_EQ(written, 256u);
  EXPECT_EQ(pty_.Read(256, 3000), all);

  ASSERT_TRUE(pty_.Write(all));
  Bytes got(256);
  uint32_t received = 0;
  EXPECT_EQ(ReadPort(handle_, got.data(), 256, &received), kPortOk);
  EXPECT_EQ(received, 256u);
  EXPECT_EQ(got, all);
}

TEST_F(PortOnPty, ReadTimeoutIsThousandMsAfterOpenAndWrittenOnlyWhenItChanges) {
  Open();
  EXPECT_EQ(SetReadTimeout(handle_, 100), 100);
  EXPECT_EQ(SetReadTimeout(handle_, 100), 100);
  EXPECT_EQ(SetReadTimeout(handle_, 7), 100);
  EXPECT_EQ(SetReadTimeout(handle_, 250), 7);
  // 0 and below are taken as 100 units, never as an endless wait.
  EXPECT_EQ(SetReadTimeout(handle_, 0), 250);
  EXPECT_EQ(SetReadTimeout(handle_, -5), 100);
  EXPECT_EQ(SetReadTimeout(handle_, INT32_MIN), 100);
  // Large values are clamped to what the device holds.
  EXPECT_EQ(SetReadTimeout(handle_, INT32_MAX), 100);
  EXPECT_EQ(SetReadTimeout(handle_, 40000), 32767);
  EXPECT_EQ(SetReadTimeout(handle_, 128), 32767);
  EXPECT_EQ(SetReadTimeout(handle_, 1), 128);
  EXPECT_EQ(SetReadTimeout(handle_, 1), 1);

  // The stored value does not disturb reading: one waiting byte is readable.
  ASSERT_TRUE(pty_.Write({0x42}));
  uint8_t byte = 0;
  SetReadTimeout(handle_, 300);
  EXPECT_EQ(ReadPort(handle_, &byte, 1, nullptr), kPortOk);
  EXPECT_EQ(byte, 0x42);
}

// A read waits the time-out for silence; 0 units waits 1000 ms, not forever.
TEST_F(PortOnPty, SilentReadEndsAfterTheTimeout) {
  Open();
  struct Case {
    int32_t units;
    int64_t atLeastMs;
  };
  for (const Case c : {Case{20, 190}, Case{0, 980}}) {
    SCOPED_TRACE(c.units);
    SetReadTimeout(handle_, c.units);
    uint8_t byte = 0;
    uint32_t received = 9;
    const auto start = Clock::now();
    EXPECT_EQ(ReadPort(handle_, &byte, 1, &received), kPortIoFailed);
    const int64_t elapsed = MsSince(start);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(elapsed, c.atLeastMs);
    EXPECT_LT(elapsed, c.atLeastMs + 4000);
  }
}

// After a write, the first wait is longer by the time the written bytes
// still take on the line; the waits after the first byte are the port's own.
TEST_F(PortOnPty, ReadAfterWriteWaitsTheSendingTimeLongerForItsFirstByte) {
  Open();
  SetReadTimeout(handle_, 20);
  uint8_t buffer[2] = {};
  uint32_t received = 9;
  auto start = Clock::now();
  EXPECT_EQ(ReadPortAfterWrite(handle_, buffer, 2, &received, 500), kPortIoFailed);
  int64_t elapsed = MsSince(start);
  EXPECT_EQ(received, 0u);
  EXPECT_GE(elapsed, 690);
  EXPECT_LT(elapsed, 4690);

  ASSERT_TRUE(pty_.Write({0xA5}));
  start = Clock::now();
  EXPECT_EQ(ReadPortAfterWrite(handle_, buffer, 2, &received, 3000), kPortIoFailed);
  elapsed = MsSince(start);
  EXPECT_EQ(received, 1u);
  EXPECT_GE(elapsed, 190);
  EXPECT_LT(elapsed, 2500) << "the second byte waits the port's own time-out";
}

TEST_F(PortOnPty, PartialReadThenTimeoutGivesSevenWithTheCountSoFar) {
  Open();
  SetReadTimeout(handle_, 30);
  ASSERT_TRUE(pty_.Write({0xA5}));
  uint8_t buffer[2] = {};
  uint32_t received = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ReadPort(handle_, buffer, 2, &received), kPortIoFailed);
  EXPECT_GE(MsSince(start), 290);
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(buffer[0], 0xA5);
}

// Each partial delivery starts a new wait: the second byte may come later
// than one time-out after the start of the call.
TEST_F(PortOnPty, EachPartialDeliveryStartsANewWait) {
  Open();
  SetReadTimeout(handle_, 50);  // 500 ms
  ASSERT_TRUE(pty_.Write({0x01}));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
    pty_.Write({0x02});
  });
  uint8_t buffer[2] = {};
  uint32_t received = 0;
  const auto start = Clock::now();
  const int result = ReadPort(handle_, buffer, 2, &received);
  const int64_t elapsed = MsSince(start);
  late.join();
  EXPECT_EQ(result, kPortOk);
  EXPECT_EQ(received, 2u);
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(buffer[1], 0x02);
  EXPECT_GE(elapsed, 700);
}

TEST_F(PortOnPty, ReadsOfZeroBytesSucceedAtOnce) {
  Open();
  uint32_t received = 5;
  EXPECT_EQ(ReadPort(handle_, nullptr, 0, &received), kPortOk);
  EXPECT_EQ(received, 0u);
  uint32_t written = 5;
  EXPECT_EQ(WritePort(handle_, nullptr, 0, &written), kPortOk);
  EXPECT_EQ(written, 0u);
}

// The purge drains in reads of 512 that wait 50 ms; whatever the amount, the
// port is empty afterwards, the time-out is back, and what comes next is read.
TEST_F(PortOnPty, PurgeDrainsWhatWaitsAndRestoresTheTimeout) {
  Open();
  for (int amount : {1000, 512, 1}) {
    SCOPED_TRACE(amount);
    SetReadTimeout(handle_, 37);
    ASSERT_TRUE(pty_.Write(Bytes(static_cast<size_t>(amount), 0x55)));
    ASSERT_TRUE(test::WaitForInput(FdOf(handle_), amount, 3000));
    const auto start = Clock::now();
    EXPECT_EQ(PurgeInput(handle_), 0);
    // The last draining read waited for bytes that did not come.
    EXPECT_GE(MsSince(start), 45);
    EXPECT_EQ(WaitingBytes(handle_), 0);
    EXPECT_EQ(SetReadTimeout(handle_, 37), 37);

    ASSERT_TRUE(pty_.Write({0x0A, 0x0B}));
    uint8_t next[2] = {};
    EXPECT_EQ(ReadPort(handle_, next, 2, nullptr), kPortOk);
    EXPECT_EQ(next[0], 0x0A);
    EXPECT_EQ(next[1], 0x0B);
  }
}

TEST_F(PortOnPty, PurgeWithNothingWaitingKeepsTheTimeout) {
  Open();
  SetReadTimeout(handle_, 12);
  EXPECT_EQ(PurgeInput(handle_), 0);
  EXPECT_EQ(SetReadTimeout(handle_, 12), 12);
}

// A line that never stops talking cannot hold the purge: it ends after a
// bounded number of reads.
TEST_F(PortOnPty, PurgeEndsUnderEndlessInput) {
  Open();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const Bytes chunk(256, 0x77);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!stop && Clock::now() < end) pty_.Write(chunk);
  });
  ASSERT_TRUE(test::WaitForInput(FdOf(handle_), 600, 3000));
  const auto start = Clock::now();
  PurgeInput(handle_);
  const int64_t elapsed = MsSince(start);
  stop = true;
  flood.join();
  EXPECT_LT(elapsed, 10000);
  EXPECT_EQ(SetReadTimeout(handle_, 100), 100);
}

TEST_F(PortOnPty, ClosingTwiceFailsTheSecondTime) {
  Open();
  EXPECT_EQ(ClosePort(handle_), kPortOk);
  EXPECT_EQ(fcntl(FdOf(handle_), F_GETFD), -1) << "the descriptor is closed";
  EXPECT_EQ(ClosePort(handle_), kPortIoFailed);
  handle_ = nullptr;
}

// A device that goes away under an open port: reads and writes fail, they
// never spin or wait forever.
TEST(VanishedDevice, ReadsAndWritesFail) {
  auto pty = std::make_unique<Pty>();
  ASSERT_TRUE(pty->ok());
  pty->CloseSlave();
  PortHandle handle = nullptr;
  ASSERT_EQ(OpenPort(Line(pty->path().c_str()), &handle), kPortOk);
  SetReadTimeout(handle, 300);
  pty.reset();  // the master side closes: a hang-up
  uint8_t byte = 0;
  const auto start = Clock::now();
  EXPECT_EQ(ReadPort(handle, &byte, 1, nullptr), kPortIoFailed);
  EXPECT_LT(MsSince(start), 2000) << "a hung-up device must not wait for the time-out";
  EXPECT_NE(WritePort(handle, &byte, 1, nullptr), kPortOk);
  EXPECT_EQ(ClosePort(handle), kPortOk);
}

}  // namespace
}  // namespace qel::serial
