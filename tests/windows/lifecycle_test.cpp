// The connection operations through ZIRIZOD3.DLL's QelMain under wine, on the
// pty pair mapped as COM5 and COM6, with the messages read back from
// TAVMEX.dll's log. Wine lets a COM port be opened twice, so the refusal of a
// second open of the same port cannot be shown here (it is on Linux).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "df1/exchange.h"
#include "df1/frame.h"
#include "serial/port.h"
#include "support.h"

namespace {

using namespace qel;
using Bytes = std::vector<uint8_t>;

// TAVMEX.dll appends each message to the file TAVMEX_LOG names.
class HostLog {
 public:
  explicit HostLog(const std::string& dir) : path_(dir + "\\host.log") {
    std::remove(path_.c_str());
    _putenv_s("TAVMEX_LOG", path_.c_str());
  }
  ~HostLog() { _putenv_s("TAVMEX_LOG", ""); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Clear() const { std::remove(path_.c_str()); }

 private:
  std::string path_;
};

void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

OpenRequest OpenParams(const char* name, int32_t timeout) {
  OpenRequest params{};
  std::strncpy(params.portName, name, sizeof params.portName - 1);
  params.enable = 1;
  params.replyTimeout = timeout;
  params.baudRate = 19200;
  params.dataBits = 8;
  return params;
}

DWORD ReadTimeoutOf(void* port) {
  COMMTIMEOUTS t{};
  if (!GetCommTimeouts(static_cast<HANDLE>(port), &t)) return 0;
  return t.ReadTotalTimeoutConstant;
}

// Bytes cross from the connection's port to the other end of the pair.
void ExpectPortReaches(void* port, serial::PortHandle peer) {
  const uint8_t bytes[3] = {0x10, 0x06, 0x55};
  ASSERT_EQ(serial::WritePort(port, bytes, 3, nullptr), serial::kPortOk);
  uint8_t got[3] = {};
  uint32_t received = 0;
  serial::ReadPort(peer, got, 3, &received);
  EXPECT_EQ(Bytes(got, got + received), (Bytes{0x10, 0x06, 0x55}));
}

class WineLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wintest::Env("QEL_TEST_PAIR"), "COM5 COM6") << "run with wine_run.sh --pair";
    qel_ = wintest::LoadDriver();
    ASSERT_NE(qel_, nullptr);
    dir_ = wintest::EnterTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    log_ = std::make_unique<HostLog>(dir_);
    WriteFile("qelDA301.int", "STATION=4\nCHECKSUM=CRC\n");
    std::memset(&conn_, 0x5C, sizeof conn_);
    conn_.port = nullptr;
    ASSERT_EQ(serial::OpenPort({"COM6", 19200, 8, 0, 0, 8}, &peer_), serial::kPortOk);
    serial::PurgeInput(peer_);
  }
  void TearDown() override {
    if (conn_.port != nullptr) Call(QEL_OP_CLOSE);
    if (peer_ != nullptr) serial::ClosePort(peer_);
  }
  int32_t Call(int32_t opcode, void* params = nullptr, int32_t arg = 0) {
    QelRequest request{&conn_, opcode, arg, 0, params};
    return qel_(&request);
  }

  QelMainFn qel_ = nullptr;
  std::string dir_;
  std::unique_ptr<HostLog> log_;
  ConnState conn_;
  serial::PortHandle peer_ = nullptr;
};

TEST_F(WineLifecycle, OpenFlushCloseReopen) {
  OpenRequest params = OpenParams("COM5", 25);
  ASSERT_EQ(Call(QEL_OP_OPEN, &params, 1), QEL_OK);
  ASSERT_NE(conn_.port, nullptr);
  EXPECT_EQ(conn_.enabled, 1);
  EXPECT_EQ(conn_.localStation, 4);
  EXPECT_STREQ(conn_.checksumMode, "CRC");
  EXPECT_EQ(conn_.replyTimeout, 25);
  EXPECT_EQ(conn_.transaction, 0);
  EXPECT_STREQ(conn_.link.portName, "COM5");
  EXPECT_EQ(conn_.link.baudRate, 19200);
  EXPECT_EQ(conn_.link.controlFlags, 8);
  EXPECT_EQ(ReadTimeoutOf(conn_.port), 250u);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(static_cast<HANDLE>(conn_.port), &dcb));
  EXPECT_EQ(dcb.BaudRate, 19200u);
  ExpectPortReaches(conn_.port, peer_);

  // Flush: what waits is gone, the time-out is as before.
  const Bytes noise(700, 0x42);
  ASSERT_EQ(serial::WritePort(peer_, noise.data(), 700, nullptr), serial::kPortOk);
  Sleep(200);
  EXPECT_EQ(Call(QEL_OP_FLUSH), QEL_OK);
  DWORD errors = 0;
  COMSTAT status{};
  ASSERT_TRUE(ClearCommError(static_cast<HANDLE>(conn_.port), &errors, &status));
  EXPECT_EQ(status.cbInQue, 0u);
  EXPECT_EQ(ReadTimeoutOf(conn_.port), 250u);

  EXPECT_EQ(Call(QEL_OP_CLOSE), QEL_OK);
  EXPECT_EQ(conn_.port, nullptr);
  EXPECT_EQ(Call(QEL_OP_CLOSE2), QEL_OK);

  conn_.enabled = 0;
  ASSERT_EQ(Call(QEL_OP_REOPEN), QEL_OK);
  ASSERT_NE(conn_.port, nullptr);
  EXPECT_EQ(conn_.enabled, 1);
  EXPECT_EQ(ReadTimeoutOf(conn_.port), 1000u) << "reopening keeps the time-out of opening";
  ExpectPortReaches(conn_.port, peer_);
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(WineLifecycle, ReplyTimeoutOfZeroIsNotAnEndlessWait) {
  OpenRequest params = OpenParams("COM5", 0);
  ASSERT_EQ(Call(QEL_OP_OPEN, &params, 1), QEL_OK);
  EXPECT_EQ(conn_.replyTimeout, 0);
  EXPECT_EQ(ReadTimeoutOf(conn_.port), 1000u);
}

TEST_F(WineLifecycle, OpenFailureIsLogged) {
  const ConnState before = conn_;
  OpenRequest params = OpenParams("COM9", 25);
  EXPECT_EQ(Call(QEL_OP_OPEN, &params, 1), QEL_COMM_FAILURE);
  EXPECT_EQ(log_->Lines(), std::vector<std::string>{"[32] QELAllen Bradley, SLC500 : Fail to open COM9"});
  EXPECT_EQ(conn_.port, nullptr);
  EXPECT_EQ(conn_.replyTimeout, before.replyTimeout);
  EXPECT_EQ(std::memcmp(&conn_.link, &before.link, sizeof conn_.link), 0);

  log_->Clear();
  std::memcpy(params.portName, "COM5AAAAAAAA", 12);  // no NUL within the field
  EXPECT_EQ(Call(QEL_OP_OPEN, &params, 1), QEL_COMM_FAILURE);
  EXPECT_EQ(log_->Lines(),
            std::vector<std::string>{"[32] QELAllen Bradley, SLC500 : Fail to open COM5AAAAAAAA"});
}

TEST_F(WineLifecycle, ChangeQelParams) {
  OpenRequest params = OpenParams("COM5", 25);
  ASSERT_EQ(Call(QEL_OP_OPEN, &params, 1), QEL_OK);
  ASSERT_EQ(serial::ClosePort(peer_), serial::kPortOk);
  peer_ = nullptr;

  // Another port, stored line parameters: COM5 closed, COM6 open.
  ChangeRequest change{};
  std::strcpy(change.portName, "COM6");
  conn_.enabled = 0;
  ASSERT_EQ(Call(QEL_OP_CHANGE_PARAMS, &change), QEL_OK);
  EXPECT_EQ(conn_.enabled, 1);
  EXPECT_STREQ(conn_.link.portName, "COM6");
  EXPECT_EQ(conn_.link.baudRate, 19200);
  EXPECT_EQ(ReadTimeoutOf(conn_.port), 250u);
  ASSERT_EQ(serial::OpenPort({"COM5", 19200, 8, 0, 0, 8}, &peer_), serial::kPortOk);
  ExpectPortReaches(conn_.port, peer_);

  // A port that does not open: logged, 2.
  std::strcpy(change.portName, "COM9");
  change.baudRate = 9600;
  EXPECT_EQ(Call(QEL_OP_CHANGE_PARAMS, &change), QEL_COMM_FAILURE);
  EXPECT_EQ(log_->Lines(),
            std::vector<std::string>{"[32] VERIR3> ChangeQelParams() open new COM port failed"});
  EXPECT_EQ(conn_.port, nullptr);
  EXPECT_STREQ(conn_.link.portName, "COM9");
  EXPECT_EQ(conn_.link.baudRate, 9600);
}

// COM10 and above are reached only through the device namespace (\\.\COM10);
// the driver takes the name as the host gives it. wine_run.sh --pair maps
// COM10 to the same end of the pair as COM6.
TEST_F(WineLifecycle, PortsAboveCom9Open) {
  ASSERT_EQ(wintest::Env("QEL_TEST_HIGH_PORT"), "COM10") << "run with wine_run.sh --pair";
  ASSERT_EQ(serial::ClosePort(peer_), serial::kPortOk);
  peer_ = nullptr;
  ASSERT_EQ(serial::OpenPort({"COM5", 19200, 8, 0, 0, 8}, &peer_), serial::kPortOk);
  OpenRequest params = OpenParams("COM10", 25);
  ASSERT_EQ(Call(QEL_OP_OPEN, &params, 1), QEL_OK);
  EXPECT_STREQ(conn_.link.portName, "COM10");
  ExpectPortReaches(conn_.port, peer_);
  EXPECT_TRUE(log_->Lines().empty());
  EXPECT_EQ(Call(QEL_OP_CLOSE), QEL_OK);
  ASSERT_EQ(Call(QEL_OP_REOPEN), QEL_OK);
  ExpectPortReaches(conn_.port, peer_);
}

// "NUL" can be opened again while open: a reopen of an open "NUL" connection
// closes the handle it replaces, and closing leaves none behind. (Wine's
// GetProcessHandleCount always gives 0, so each handle is asked about.)
TEST_F(WineLifecycle, ReopenOfAnOpenNullDeviceKeepsOneHandle) {
  OpenRequest params = OpenParams("NUL", 25);
  ASSERT_EQ(Call(QEL_OP_OPEN, &params, 1), QEL_OK);
  DWORD flags = 0;
  for (int i = 0; i < 3; ++i) {
    void* replaced = conn_.port;
    ASSERT_EQ(Call(QEL_OP_REOPEN), QEL_OK);
    ASSERT_NE(conn_.port, replaced);
    EXPECT_TRUE(GetHandleInformation(static_cast<HANDLE>(conn_.port), &flags));
    EXPECT_FALSE(GetHandleInformation(static_cast<HANDLE>(replaced), &flags))
        << "the replaced handle is still open";
  }
  void* last = conn_.port;
  ASSERT_EQ(Call(QEL_OP_CLOSE), QEL_OK);
  EXPECT_FALSE(GetHandleInformation(static_cast<HANDLE>(last), &flags));
}

// Operation 1 in the DLL, then one exchange on the port it opened, this
// program playing the controller on COM6.
TEST_F(WineLifecycle, ExchangeOnTheOpenedPort) {
  OpenRequest params = OpenParams("COM5", 100);
  ASSERT_EQ(Call(QEL_OP_OPEN, &params, 1), QEL_OK);
  conn_.transaction = 1;
  const Bytes request = {1, 4, 0x0F, 0, 1, 0, 0xA2, 2, 7, 0x89, 0, 0};
  uint8_t frame[64];
  const size_t requestLength = df1::BuildFrame(request.data(), request.size(), true, frame);
  const Bytes requestFrame(frame, frame + requestLength);
  const Bytes reply = {4, 1, 0x4F, 0, 1, 0, 0x34, 0x12};
  const size_t replyLength = df1::BuildFrame(reply.data(), reply.size(), true, frame);
  Bytes answer(2 + replyLength);
  answer[0] = df1::kDle;
  answer[1] = df1::kAck;
  std::memcpy(answer.data() + 2, frame, replyLength);

  Bytes seen(requestLength), ack(2);
  std::thread controller([&] {
    uint32_t n = 0;
    serial::ReadPort(peer_, seen.data(), static_cast<uint32_t>(seen.size()), &n);
    seen.resize(n);
    serial::WritePort(peer_, answer.data(), static_cast<uint32_t>(answer.size()), nullptr);
    serial::ReadPort(peer_, ack.data(), 2, &n);
    ack.resize(n);
  });
  uint8_t dest[2] = {};
  const int result = df1::RunExchange(&conn_, request.data(), request.size(), dest, 8);
  controller.join();
  EXPECT_EQ(result, QEL_OK);
  EXPECT_EQ(seen, requestFrame);
  EXPECT_EQ(ack, (Bytes{df1::kDle, df1::kAck}));
  EXPECT_EQ(dest[0], 0x34);
  EXPECT_EQ(dest[1], 0x12);
}

}  // namespace
