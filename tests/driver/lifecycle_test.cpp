// Connection operations 1, 2, 11/12, 13 and 15 through the dispatch, on real
// pseudo-terminals, in a working folder of the test's own (settings files),
// with the messages read back from the stand-in host library's log.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/entry.h"
#include "serial/port.h"
#include "support/host_log.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace qel {
namespace {

using test::Bytes;
using test::Pty;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char kOpenFailedMissing[] = "QELAllen Bradley, SLC500 : Fail to open ttyNOPE7";
const char kChangeFailed[] = "VERIR3> ChangeQelParams() open new COM port failed";

// The port handle's pointer value, taken as an integer, is one more than the descriptor, so a
// handle of value 6 gives descriptor 5; the flush test asks the kernel about that descriptor's
// input queue.
int FdOf(void* port) { return static_cast<int>(reinterpret_cast<uintptr_t>(port)) - 1; }

// A record as a host hands it over: not zeroed.
ConnState HostRecord() {
  // Every byte starts as 0x5C, so any field the driver leaves alone still reads as that pattern,
  // for example a reply time-out of 0x5C5C5C5C after an open without enable.
  ConnState conn;
  std::memset(&conn, 0x5C, sizeof conn);
  // Only the port is cleared, because TearDown closes any non-null port and would otherwise hand a
  // garbage handle to ClosePort.
  conn.port = nullptr;
  return conn;
}

OpenRequest OpenParams(const std::string& name, int32_t enable = 1, int32_t timeout = 20) {
  // The request is zeroed and at most one byte less than the field is copied, so the name always
  // ends in a NUL within the field; a longer name is cut short.
  OpenRequest params{};
  std::memcpy(params.portName, name.c_str(), std::min(name.size(), sizeof params.portName - 1));
  params.enable = enable;
  params.replyTimeout = timeout;
  // These line settings are the values the open test expects to find copied into the connection's
  // link.
  params.baudRate = 19200;
  params.dataBits = 8;
  params.stopBits = 0;
  params.parity = 2;
  return params;
}

// A speed of 0 is the default; the speed-zero change test shows it keeps the stored speed, data
// bits and parity. The 7, 2 and 1 here differ from OpenParams so that a change that takes them
// shows up.
ChangeRequest ChangeParams(const std::string& name, uint16_t baud = 0) {
  ChangeRequest params{};
  std::memcpy(params.portName, name.c_str(), std::min(name.size(), sizeof params.portName - 1));
  params.baudRate = baud;
  params.dataBits = 7;
  params.stopBits = 2;
  params.parity = 1;
  return params;
}

// arg is the connection number for an open: 7 makes the driver look for qelDA307.int and 12 for
// qelDA312.int, as the open tests show.
int32_t Call(ConnState* conn, int32_t opcode, void* params = nullptr, int32_t arg = 0) {
  QelRequest request{conn, opcode, arg, 0, params};
  return Dispatch(&request);
}

speed_t SlaveSpeed(const Pty& pty) {
  termios t{};
  // The slave side is opened by path, without becoming the controlling terminal and without
  // blocking. If it cannot be opened, B0 is returned, which matches no speed a test expects.
  const int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return B0;
  tcgetattr(fd, &t);
  close(fd);
  return cfgetospeed(&t);
}

// The port carries bytes to the device on the master side.
void ExpectPortReaches(void* port, const Pty& pty) {
  // Three bytes are written through the driver's handle and must arrive, in order, on the
  // pseudo-terminal's master side.
  const uint8_t bytes[3] = {0x10, 0x06, 0x55};
  uint32_t written = 0;
  EXPECT_EQ(serial::WritePort(port, bytes, 3, &written), serial::kPortOk);
  EXPECT_EQ(pty.Read(3, 3000), (Bytes{0x10, 0x06, 0x55}));
}

// Whether some other user could open the device now (it is not held).
bool DeviceIsFree(const std::string& name) {
  serial::PortHandle handle = nullptr;
  const serial::LineSettings settings{name.c_str(), 9600, 8, 0, 0, 8};
  // OpenPort fails while the driver holds the device, because the driver opens ports exclusively.
  // The change-to-same-port test relies on this.
  if (serial::OpenPort(settings, &handle) != serial::kPortOk) return false;
  // A successful probe closes its handle at once, so the check leaves the device as it found it.
  serial::ClosePort(handle);
  return true;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    ASSERT_TRUE(other_.ok());
    pty_.CloseSlave();
    other_.CloseSlave();
    // This settings file belongs to connection 7, the number OpenOk and most opens pass. It gives
    // station 5 and CRC, which differ from the defaults of 8 and BCC.
    dir_.Write("qelDA307.int", "STATION=5\nCHECKSUM=CRC\n");
  }
  void TearDown() override {
    // A port still open after a test is closed here, so it does not keep the pseudo-terminal held.
    if (conn_.port != nullptr) serial::ClosePort(conn_.port);
  }
  void OpenOk(int32_t timeout = 20) {
    OpenRequest params = OpenParams(pty_.portName(), 1, timeout);
    ASSERT_EQ(Call(&conn_, QEL_OP_OPEN, &params, 7), QEL_OK);
    ASSERT_NE(conn_.port, nullptr);
    // The log is cleared after the open, so a test's message checks see only what its own later
    // calls produce.
    log_.Clear();
  }

  test::TempDir dir_;
  test::HostLog log_;
  Pty pty_;
  Pty other_;
  // conn_ is declared after dir_, so it is built once the test's folder exists.
  ConnState conn_ = HostRecord();
};

TEST_F(Lifecycle, OpenLoadsTheSettingsOpensAndConfiguresThePort) {
  // A non-zero transaction counter shows that a successful open resets it to 0.
  conn_.transaction = 77;
  OpenRequest params = OpenParams(pty_.portName(), 1, 20);
  ASSERT_EQ(Call(&conn_, QEL_OP_OPEN, &params, 7), QEL_OK);
  EXPECT_THAT(log_.Messages(), IsEmpty());
  EXPECT_EQ(conn_.enabled, 1);
  EXPECT_EQ(conn_.localStation, 5);
  EXPECT_STREQ(conn_.checksumMode, "CRC");
  ASSERT_NE(conn_.port, nullptr);
  EXPECT_EQ(conn_.replyTimeout, 20);
  EXPECT_EQ(conn_.transaction, 0);
  EXPECT_EQ(std::string(conn_.link.portName), pty_.portName());
  EXPECT_EQ(conn_.link.baudRate, 19200);
  EXPECT_EQ(conn_.link.dataBits, 8);
  EXPECT_EQ(conn_.link.stopBits, 0);
  EXPECT_EQ(conn_.link.parity, 2);
  EXPECT_EQ(conn_.link.controlFlags, 8);
  EXPECT_EQ(SlaveSpeed(pty_), B19200);
  // The host's reply time-out is the port's read time-out.
  EXPECT_EQ(serial::SetReadTimeout(conn_.port, 20), 20);
  // After a successful open the device is held, so a second open of it fails.
  EXPECT_FALSE(DeviceIsFree(pty_.portName()));
  ExpectPortReaches(conn_.port, pty_);
}

TEST_F(Lifecycle, OpenWithoutEnableLoadsTheSettingsOnly) {
  OpenRequest params = OpenParams(pty_.portName(), 0);
  ASSERT_EQ(Call(&conn_, QEL_OP_OPEN, &params, 7), QEL_OK);
  EXPECT_EQ(conn_.enabled, 0);
  EXPECT_EQ(conn_.localStation, 5);
  EXPECT_STREQ(conn_.checksumMode, "CRC");
  EXPECT_EQ(conn_.port, nullptr);
  // Without enable the open writes neither the port nor the reply time-out, so the fill pattern is
  // still there.
  EXPECT_EQ(conn_.replyTimeout, 0x5C5C5C5C);
  EXPECT_TRUE(DeviceIsFree(pty_.portName()));
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

TEST_F(Lifecycle, OpenWithoutSettingsFileUsesTheDefaults) {
  OpenRequest params = OpenParams(pty_.portName());
  // Only qelDA307.int exists, so connection 12 finds no file. The defaults of station 8 and BCC
  // apply, and the port still opens.
  ASSERT_EQ(Call(&conn_, QEL_OP_OPEN, &params, 12), QEL_OK);
  EXPECT_THAT(log_.Messages(),
              ElementsAre("QelDA3 : File qelDA312.int not found !(Station Number = 10(Octal))"));
  EXPECT_EQ(conn_.localStation, 8);
  EXPECT_STREQ(conn_.checksumMode, "BCC");
  EXPECT_NE(conn_.port, nullptr);
}

TEST_F(Lifecycle, OpenWithASettingsFileWithoutStationFailsBeforeThePort) {
  // The file for connection 3 has no STATION line. Loading fails before any port is opened, yet
  // enabled has already been set to 1.
  dir_.Write("qelDA303.int", "CHECKSUM=CRC\n");
  OpenRequest params = OpenParams(pty_.portName(), 1);
  EXPECT_EQ(Call(&conn_, QEL_OP_OPEN, &params, 3), QEL_COMM_FAILURE);
  EXPECT_THAT(log_.Messages(), ElementsAre("QelDA3 : Illegal Init File."));
  EXPECT_EQ(conn_.enabled, 1);
  EXPECT_EQ(conn_.port, nullptr);
  EXPECT_TRUE(DeviceIsFree(pty_.portName()));
}

// A port that does not open: the message names it, and port, link, reply
// time-out and transaction are as they were.
TEST_F(Lifecycle, OpenFailureLogsThePortNameAndChangesNoPortState) {
  struct Case {
    const char* what;
    OpenRequest params;
    std::string message;
  };
  OpenRequest longName = OpenParams("");
  // All 12 bytes are non-zero, so the logged name must stop at the field's end and not read past
  // it.
  std::memcpy(longName.portName, "ttyUSB012345", 12);  // no NUL within the field
  OpenRequest badFormat = OpenParams(pty_.portName());
  badFormat.stopBits = 1;  // 1.5 stop bits
  const Case cases[] = {
      {"missing device", OpenParams("ttyNOPE7"), kOpenFailedMissing},
      {"name without NUL in its field", longName, "QELAllen Bradley, SLC500 : Fail to open ttyUSB012345"},
      {"format the device refuses", badFormat, "QELAllen Bradley, SLC500 : Fail to open " + pty_.portName()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    ConnState conn = HostRecord();
    OpenRequest params = c.params;
    EXPECT_EQ(Call(&conn, QEL_OP_OPEN, &params, 7), QEL_COMM_FAILURE);
    EXPECT_THAT(log_.Messages(), ElementsAre(c.message));
    // The expected record is HostRecord with only enabled, station 5 and "CRC" (its NUL included)
    // changed. memcmp over the whole record, padding included, catches any other byte the failed
    // open wrote.
    ConnState expected = HostRecord();
    expected.enabled = 1;
    expected.localStation = 5;
    std::memcpy(expected.checksumMode, "CRC", 4);
    EXPECT_EQ(std::memcmp(&conn, &expected, sizeof conn), 0) << "only enabled and the settings may change";
  }
  // The refused-format case opened the pseudo-terminal, so it must have released it again.
  EXPECT_TRUE(DeviceIsFree(pty_.portName()));
}

// The host's reply time-out is kept as given; the port never gets an endless
// or overflowing wait from it.
TEST_F(Lifecycle, ReplyTimeoutIsKeptAsGivenAndMappedForThePort) {
  struct Case {
    int32_t host;
    int32_t port;
  };
  // A host value of 0 or a negative one gives the port 100, INT32_MAX is held to 32767, and 1
  // stays 1. The connection keeps the host's value unchanged in every case.
  for (const Case c : {Case{0, 100}, Case{-3, 100}, Case{INT32_MAX, 32767}, Case{1, 1}}) {
    SCOPED_TRACE(c.host);
    ConnState conn = HostRecord();
    OpenRequest params = OpenParams(pty_.portName(), 1, c.host);
    ASSERT_EQ(Call(&conn, QEL_OP_OPEN, &params, 7), QEL_OK);
    EXPECT_EQ(conn.replyTimeout, c.host);
    EXPECT_EQ(serial::SetReadTimeout(conn.port, c.port), c.port);
    // Each round closes its port, so the next round can open the same exclusive device.
    EXPECT_EQ(Call(&conn, QEL_OP_CLOSE), QEL_OK);
  }
}

TEST_F(Lifecycle, FlushDiscardsWaitingInputAndKeepsTheTimeout) {
  OpenOk(37);
  ASSERT_TRUE(pty_.Write(Bytes(700, 0x42)));
  // The flush runs only once all 700 bytes are queued on the port's descriptor, so it has input to
  // discard.
  ASSERT_TRUE(test::WaitForInput(FdOf(conn_.port), 700, 3000));
  EXPECT_EQ(Call(&conn_, QEL_OP_FLUSH), QEL_OK);
  // The count starts at -1, so a failed ioctl cannot pass as an empty queue.
  int waiting = -1;
  ioctl(FdOf(conn_.port), FIONREAD, &waiting);
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(serial::SetReadTimeout(conn_.port, 37), 37);

  ConnState closed = HostRecord();
  // A record whose port is null still gets QEL_OK from a flush.
  EXPECT_EQ(Call(&closed, QEL_OP_FLUSH), QEL_OK);
}

TEST_F(Lifecycle, CloseReleasesThePortAndASecondCloseIsHarmless) {
  for (int32_t opcode : {QEL_OP_CLOSE, QEL_OP_CLOSE2}) {
    SCOPED_TRACE(opcode);
    OpenOk();
    // The link is copied before the close to show that closing leaves the stored settings byte for
    // byte.
    const LinkSettings link = conn_.link;
    EXPECT_EQ(Call(&conn_, opcode), QEL_OK);
    EXPECT_EQ(conn_.port, nullptr);
    EXPECT_EQ(conn_.enabled, 1);
    EXPECT_EQ(std::memcmp(&conn_.link, &link, sizeof link), 0);
    EXPECT_TRUE(DeviceIsFree(pty_.portName()));
    // Both close operations on an already closed connection return QEL_OK and change nothing.
    EXPECT_EQ(Call(&conn_, QEL_OP_CLOSE), QEL_OK);
    EXPECT_EQ(Call(&conn_, QEL_OP_CLOSE2), QEL_OK);
  }
}

TEST_F(Lifecycle, AFailedCloseKeepsTheHandle) {
  OpenOk();
  void* port = conn_.port;
  // The handle is closed outside the driver, so the driver's own close of it fails.
  ASSERT_EQ(serial::ClosePort(port), serial::kPortOk);  // gone behind the driver's back
  EXPECT_EQ(Call(&conn_, QEL_OP_CLOSE), QEL_COMM_FAILURE);
  EXPECT_EQ(conn_.port, port);
  // The stale handle is dropped, so TearDown does not close it a second time.
  conn_.port = nullptr;
}

TEST_F(Lifecycle, ReopenUsesTheStoredSettingsAndTheOpeningTimeout) {
  OpenOk(20);
  ASSERT_EQ(Call(&conn_, QEL_OP_CLOSE), QEL_OK);
  // Clearing enabled shows that a successful reopen sets it to 1 again.
  conn_.enabled = 0;
  ASSERT_EQ(Call(&conn_, QEL_OP_REOPEN), QEL_OK);
  ASSERT_NE(conn_.port, nullptr);
  EXPECT_EQ(conn_.enabled, 1);
  EXPECT_EQ(conn_.replyTimeout, 20);
  // The port keeps 100, not the 20 that the open applied.
  EXPECT_EQ(serial::SetReadTimeout(conn_.port, 100), 100) << "reopening does not apply the reply time-out";
  EXPECT_EQ(SlaveSpeed(pty_), B19200);
  ExpectPortReaches(conn_.port, pty_);
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

TEST_F(Lifecycle, ReopenFailsSilentlyAndChangesNothing) {
  OpenOk();
  struct Case {
    const char* what;
    void (*spoil)(ConnState&);
  };
  // The first case leaves the port from OpenOk open, so the exclusive reopen of the same device is
  // refused. Unlike the null device, this pseudo-terminal cannot be opened twice.
  const Case cases[] = {
      {"port already open here", [](ConnState&) {}},
      {"stored name missing", [](ConnState& c) { std::strcpy(c.link.portName, "ttyNOPE7"); }},
      {"stored name without NUL", [](ConnState& c) { std::memcpy(c.link.portName, "ABCDEFGHIJKL", 12); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The spoiled fields carry over into the later cases, because conn_ is shared; the snapshot is
    // taken after each spoil.
    c.spoil(conn_);
    conn_.enabled = 0;
    const ConnState before = conn_;
    EXPECT_EQ(Call(&conn_, QEL_OP_REOPEN), QEL_COMM_FAILURE);
    // A failed reopen leaves every byte as it was, enabled and the still-open port included.
    EXPECT_EQ(std::memcmp(&conn_, &before, sizeof conn_), 0);
  }
  // No reopen failure logs anything, unlike failed opens and changes.
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

// The same name while the port is open: the old port is not closed, the
// second open is refused (exclusive), and the old handle goes on working.
TEST_F(Lifecycle, ChangeToTheSamePortKeepsTheOldHandle) {
  OpenOk();
  void* old = conn_.port;
  conn_.enabled = 0;
  ChangeRequest params = ChangeParams(pty_.portName(), 9600);
  // The new open of the same exclusive device fails while the old handle is still open.
  EXPECT_EQ(Call(&conn_, QEL_OP_CHANGE_PARAMS, &params), QEL_COMM_FAILURE);
  EXPECT_THAT(log_.Messages(), ElementsAre(kChangeFailed));
  // The handle is kept and still carries bytes, and enabled stays 0.
  EXPECT_EQ(conn_.port, old);
  EXPECT_EQ(conn_.enabled, 0);
  // The link already holds what was asked.
  EXPECT_EQ(conn_.link.baudRate, 9600);
  EXPECT_EQ(conn_.link.dataBits, 7);
  EXPECT_EQ(conn_.link.stopBits, 2);
  EXPECT_EQ(conn_.link.parity, 1);
  ExpectPortReaches(conn_.port, pty_);
}

TEST_F(Lifecycle, ChangeToAnotherPortWithSpeedZeroKeepsTheLineParameters) {
  OpenOk(30);
  conn_.enabled = 0;
  // Both fields are set so the test can show the change sets enabled to 1 and leaves the control
  // flags alone.
  conn_.link.controlFlags = 0x0303;
  ChangeRequest params = ChangeParams(other_.portName(), 0);
  // With speed 0, the speed, data bits and parity stay at the 19200, 8 and 2 from the open,
  // although the request carries 7 and 1.
  ASSERT_EQ(Call(&conn_, QEL_OP_CHANGE_PARAMS, &params), QEL_OK);
  EXPECT_THAT(log_.Messages(), IsEmpty());
  EXPECT_TRUE(DeviceIsFree(pty_.portName())) << "the old port is closed";
  ASSERT_NE(conn_.port, nullptr);
  EXPECT_EQ(conn_.enabled, 1);
  EXPECT_EQ(std::string(conn_.link.portName), other_.portName());
  EXPECT_EQ(conn_.link.baudRate, 19200);
  EXPECT_EQ(conn_.link.dataBits, 8);
  EXPECT_EQ(conn_.link.parity, 2);
  EXPECT_EQ(conn_.link.controlFlags, 0x0303);
  EXPECT_EQ(SlaveSpeed(other_), B19200);
  // The new port gets the 30 that the earlier open stored as the reply time-out.
  EXPECT_EQ(serial::SetReadTimeout(conn_.port, 30), 30) << "the reply time-out is applied";
  ExpectPortReaches(conn_.port, other_);
}

TEST_F(Lifecycle, ChangeToAnotherPortWithNewLineParameters) {
  OpenOk();
  ChangeRequest params = ChangeParams(other_.portName(), 1200);
  params.dataBits = 8;
  params.stopBits = 2;
  params.parity = 0;
  ASSERT_EQ(Call(&conn_, QEL_OP_CHANGE_PARAMS, &params), QEL_OK);
  EXPECT_EQ(conn_.link.baudRate, 1200);
  EXPECT_EQ(conn_.link.dataBits, 8);
  EXPECT_EQ(conn_.link.stopBits, 2);
  EXPECT_EQ(conn_.link.parity, 0);
  // The control flags stay at the value the open set.
  EXPECT_EQ(conn_.link.controlFlags, 8);
  EXPECT_EQ(SlaveSpeed(other_), B1200);
  EXPECT_TRUE(DeviceIsFree(pty_.portName()));
}

TEST_F(Lifecycle, ChangeToAPortThatDoesNotOpen) {
  OpenOk();
  conn_.enabled = 0;
  ChangeRequest params = ChangeParams("ttyNOPE7", 2400);
  // The name differs, so the old port is closed first; then the new open fails. The connection is
  // left with no port, while its link holds the new name and speed.
  EXPECT_EQ(Call(&conn_, QEL_OP_CHANGE_PARAMS, &params), QEL_COMM_FAILURE);
  EXPECT_THAT(log_.Messages(), ElementsAre(kChangeFailed));
  EXPECT_EQ(conn_.port, nullptr) << "the old port was closed because the name changed";
  EXPECT_EQ(conn_.enabled, 0);
  EXPECT_STREQ(conn_.link.portName, "ttyNOPE7");
  EXPECT_EQ(conn_.link.baudRate, 2400);
  EXPECT_TRUE(DeviceIsFree(pty_.portName()));
}

// A name that does not end within the 12 bytes LinkSettings holds: refused
// before anything changes, the old port still open.
TEST_F(Lifecycle, ChangeWithANameTooLongChangesNothing) {
  OpenOk();
  ChangeRequest params = ChangeParams("", 9600);
  // The change field is larger than LinkSettings' 12-byte name, so this name fits the request but
  // not the link.
  std::memcpy(params.portName, "ttyUSB012345", 12);  // NUL only at byte 12
  const ConnState before = conn_;
  EXPECT_EQ(Call(&conn_, QEL_OP_CHANGE_PARAMS, &params), QEL_COMM_FAILURE);
  EXPECT_THAT(log_.Messages(), ElementsAre(kChangeFailed));
  // The request is refused before anything is closed or copied: the record is unchanged and the
  // old port still works.
  EXPECT_EQ(std::memcmp(&conn_, &before, sizeof conn_), 0);
  ExpectPortReaches(conn_.port, pty_);

  // A stored name without NUL: refused as well, nothing closed.
  std::memcpy(conn_.link.portName, "ABCDEFGHIJKL", 12);
  ChangeRequest fine = ChangeParams(other_.portName(), 9600);
  const ConnState stored = conn_;
  // A valid new name is still refused, because the stored name has no NUL within its field.
  EXPECT_EQ(Call(&conn_, QEL_OP_CHANGE_PARAMS, &fine), QEL_COMM_FAILURE);
  EXPECT_EQ(std::memcmp(&conn_, &stored, sizeof conn_), 0);
  ExpectPortReaches(conn_.port, pty_);
}

TEST(LifecycleRequests, WithoutARecordOrParametersTheyAreRefused) {
  // The folder makes the test's own directory the current one while these requests run.
  test::TempDir dir;
  OpenRequest open = OpenParams("NUL");
  ChangeRequest change = ChangeParams("NUL");
  EXPECT_EQ(Call(nullptr, QEL_OP_OPEN, &open), QEL_REFUSED);
  EXPECT_EQ(Call(nullptr, QEL_OP_FLUSH), QEL_REFUSED);
  EXPECT_EQ(Call(nullptr, QEL_OP_CLOSE), QEL_REFUSED);
  EXPECT_EQ(Call(nullptr, QEL_OP_CLOSE2), QEL_REFUSED);
  EXPECT_EQ(Call(nullptr, QEL_OP_REOPEN), QEL_REFUSED);
  EXPECT_EQ(Call(nullptr, QEL_OP_CHANGE_PARAMS, &change), QEL_REFUSED);

  ConnState conn = HostRecord();
  const ConnState before = conn;
  EXPECT_EQ(Call(&conn, QEL_OP_OPEN, nullptr), QEL_REFUSED);
  EXPECT_EQ(Call(&conn, QEL_OP_CHANGE_PARAMS, nullptr), QEL_REFUSED);
  // Requests refused for missing parameters leave the host's record untouched.
  EXPECT_EQ(std::memcmp(&conn, &before, sizeof conn), 0);
}

// A port on the null device takes every byte written.
void ExpectPortWorks(void* port) {
  const uint8_t bytes[3] = {1, 2, 3};
  uint32_t written = 0;
  EXPECT_EQ(serial::WritePort(port, bytes, sizeof bytes, &written), serial::kPortOk);
  // All three bytes must be reported as written, not just a success code.
  EXPECT_EQ(written, sizeof bytes);
}

// "NUL" goes through the whole life of a connection.
TEST(LifecycleRequests, TheNullDeviceOpensClosesAndReopens) {
  test::TempDir dir;
  test::HostLog log;
  // A settings file for connection 1 exists, so no missing-file message is logged and the log
  // stays empty.
  dir.Write("qelDA301.int", "STATION=2\n");
  ConnState conn = HostRecord();
  OpenRequest open = OpenParams("NUL", 1, 50);
  ASSERT_EQ(Call(&conn, QEL_OP_OPEN, &open, 1), QEL_OK);
  EXPECT_NE(conn.port, nullptr);
  EXPECT_EQ(Call(&conn, QEL_OP_FLUSH), QEL_OK);
  EXPECT_EQ(Call(&conn, QEL_OP_CLOSE), QEL_OK);
  EXPECT_EQ(Call(&conn, QEL_OP_REOPEN), QEL_OK);
  EXPECT_EQ(Call(&conn, QEL_OP_CLOSE2), QEL_OK);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

// The directory iterator's own descriptor is counted the same way each time, so only differences
// between counts matter.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The null device is not held exclusively, so a reopen of an open "NUL"
// connection opens it a second time: the connection keeps one descriptor,
// and closing leaves none behind.
TEST(LifecycleRequests, ReopenOfAnOpenNullDeviceKeepsOneDescriptor) {
  test::TempDir dir;
  ConnState conn = HostRecord();
  OpenRequest open = OpenParams("NUL", 1, 50);
  const size_t before = OpenDescriptors();
  ASSERT_EQ(Call(&conn, QEL_OP_OPEN, &open, 1), QEL_OK);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  // Each reopen of the open null device opens it again and gives up the descriptor it replaces, so
  // the count stays one above the start.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Call(&conn, QEL_OP_REOPEN), QEL_OK);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  ExpectPortWorks(conn.port);
  ASSERT_EQ(Call(&conn, QEL_OP_CLOSE), QEL_OK);
  // Closing brings the count back to where it started, so no descriptor is left behind.
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace qel
