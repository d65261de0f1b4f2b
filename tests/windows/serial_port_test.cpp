// The Windows serial backend under wine, on the two ends of a pty pair mapped
// as COM5 and COM6: this program opens both and plays the device on the
// other end. What wine cannot show: exclusive opening (it lets a COM port be
// opened twice), the data bits, parity and DTR/RTS control read back by
// GetCommState on a pty, and DTR handshake or RTS toggle (SetCommState
// refuses them there).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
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

double NowMs() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

serial::LineSettings Line(const char* name, uint16_t flags = 8) {
  return serial::LineSettings{name, 9600, 8, 0, 0, flags};
}

COMMTIMEOUTS Timeouts(serial::PortHandle port) {
  COMMTIMEOUTS t{};
  EXPECT_TRUE(GetCommTimeouts(static_cast<HANDLE>(port), &t));
  return t;
}

DWORD Waiting(serial::PortHandle port) {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(static_cast<HANDLE>(port), &errors, &status)) return 0xFFFFFFFF;
  return status.cbInQue;
}

bool WaitForInput(serial::PortHandle port, DWORD n) {
  const double end = NowMs() + 5000;
  while (NowMs() < end) {
    if (Waiting(port) >= n) return true;
    Sleep(5);
  }
  return false;
}

// Reads what arrives on a port until n bytes or the port's time-out.
Bytes ReadSome(serial::PortHandle port, uint32_t n) {
  Bytes out(n);
  uint32_t received = 0;
  serial::ReadPort(port, out.data(), n, &received);
  out.resize(received);
  return out;
}

class ComPair : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pair = wintest::Env("QEL_TEST_PAIR");
    ASSERT_EQ(pair, "COM5 COM6") << "run with wine_run.sh --pair";
    ASSERT_EQ(serial::OpenPort(Line("COM5"), &a_), serial::kPortOk);
    ASSERT_EQ(serial::OpenPort(Line("COM6"), &b_), serial::kPortOk);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    // Nothing left over from an earlier test on the same pair.
    serial::PurgeInput(a_);
    serial::PurgeInput(b_);
  }
  void TearDown() override {
    if (a_ != nullptr) {
      EXPECT_EQ(serial::ClosePort(a_), serial::kPortOk);
    }
    if (b_ != nullptr) {
      EXPECT_EQ(serial::ClosePort(b_), serial::kPortOk);
    }
  }

  serial::PortHandle a_ = nullptr;
  serial::PortHandle b_ = nullptr;
};

TEST_F(ComPair, OpeningSetsTheTimeoutsAndTheSpeed) {
  const COMMTIMEOUTS t = Timeouts(a_);
  EXPECT_EQ(t.ReadIntervalTimeout, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
  // A write may take its line time (2 ms a byte at 9600 8N1, rounded up)
  // and the read time-out.
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 1000u);

  serial::PortHandle other = nullptr;
  serial::LineSettings settings = Line("COM6");
  settings.baudRate = 19200;
  ASSERT_EQ(serial::ClosePort(b_), serial::kPortOk);
  b_ = nullptr;
  ASSERT_EQ(serial::OpenPort(settings, &other), serial::kPortOk);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(static_cast<HANDLE>(other), &dcb));
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);
  b_ = other;
}

TEST_F(ComPair, ReadTimeoutIsMappedAndWrittenOnlyWhenItChanges) {
  struct Step {
    int32_t units;
    int32_t previous;
    DWORD constantAfter;
  };
  const Step steps[] = {
      {100, 100, 1000},
      {7, 100, 70},
      {250, 7, 2500},
      {0, 250, 1000},
      {-5, 100, 1000},
      {INT32_MIN, 100, 1000},
      {INT32_MAX, 100, 0xFFFFFFFEu},
      {20, 429496729, 200},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.units);
    EXPECT_EQ(serial::SetReadTimeout(a_, s.units), s.previous);
    EXPECT_EQ(Timeouts(a_).ReadTotalTimeoutConstant, s.constantAfter);
    EXPECT_EQ(Timeouts(a_).WriteTotalTimeoutConstant, s.constantAfter);
  }
}

TEST_F(ComPair, EveryByteValueCrossesUnchanged) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  uint32_t written = 0;
  ASSERT_EQ(serial::WritePort(a_, all.data(), 256, &written), serial::kPortOk);
  EXPECT_EQ(written, 256u);
  EXPECT_EQ(ReadSome(b_, 256), all);
  ASSERT_EQ(serial::WritePort(b_, all.data(), 256, nullptr), serial::kPortOk);
  EXPECT_EQ(ReadSome(a_, 256), all);
}

TEST_F(ComPair, SilentReadEndsAfterTheTimeout) {
  serial::SetReadTimeout(a_, 30);
  uint8_t buffer[2] = {};
  uint32_t received = 9;
  double start = NowMs();
  EXPECT_EQ(serial::ReadPort(a_, buffer, 1, &received), serial::kPortIoFailed);
  double elapsed = NowMs() - start;
  EXPECT_EQ(received, 0u);
  EXPECT_GE(elapsed, 280.0);
  EXPECT_LT(elapsed, 5000.0);

  // One byte of two: 7, with the byte counted.
  const uint8_t one = 0xA5;
  ASSERT_EQ(serial::WritePort(b_, &one, 1, nullptr), serial::kPortOk);
  start = NowMs();
  EXPECT_EQ(serial::ReadPort(a_, buffer, 2, &received), serial::kPortIoFailed);
  elapsed = NowMs() - start;
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(buffer[0], 0xA5);
  EXPECT_GE(elapsed, 280.0);
}

TEST_F(ComPair, EachPartialDeliveryStartsANewWait) {
  serial::SetReadTimeout(a_, 50);
  const uint8_t first = 0x01, second = 0x02;
  ASSERT_EQ(serial::WritePort(b_, &first, 1, nullptr), serial::kPortOk);
  std::thread late([&] {
    Sleep(750);
    serial::WritePort(b_, &second, 1, nullptr);
  });
  uint8_t buffer[2] = {};
  uint32_t received = 0;
  const double start = NowMs();
  const int result = serial::ReadPort(a_, buffer, 2, &received);
  const double elapsed = NowMs() - start;
  late.join();
  EXPECT_EQ(result, serial::kPortOk);
  EXPECT_EQ(received, 2u);
  EXPECT_EQ(buffer[1], 0x02);
  EXPECT_GE(elapsed, 700.0);
}

TEST_F(ComPair, PurgeDrainsWhatWaitsAndRestoresTheTimeout) {
  for (DWORD amount : {1000u, 512u}) {
    SCOPED_TRACE(amount);
    serial::SetReadTimeout(a_, 37);
    const Bytes bytes(amount, 0x55);
    ASSERT_EQ(serial::WritePort(b_, bytes.data(), amount, nullptr), serial::kPortOk);
    ASSERT_TRUE(WaitForInput(a_, amount));
    const double start = NowMs();
    EXPECT_EQ(serial::PurgeInput(a_), 0);
    EXPECT_GE(NowMs() - start, 45.0);
    EXPECT_EQ(Waiting(a_), 0u);
    EXPECT_EQ(Timeouts(a_).ReadTotalTimeoutConstant, 370u);

    const uint8_t next[2] = {0x0A, 0x0B};
    ASSERT_EQ(serial::WritePort(b_, next, 2, nullptr), serial::kPortOk);
    EXPECT_EQ(ReadSome(a_, 2), (Bytes{0x0A, 0x0B}));
  }
  // Nothing waiting: the time-out is not touched.
  serial::SetReadTimeout(a_, 12);
  EXPECT_EQ(serial::PurgeInput(a_), 0);
  EXPECT_EQ(Timeouts(a_).ReadTotalTimeoutConstant, 120u);
}

// One DF1 attempt from end to end: the driver's exchange on COM5, this
// program playing the controller on COM6.
TEST_F(ComPair, ExchangeEndToEnd) {
  for (bool crc : {false, true}) {
    SCOPED_TRACE(crc ? "CRC" : "BCC");
    ConnState conn{};
    conn.port = a_;
    conn.localStation = 8;
    conn.transaction = 0x0010;
    std::memcpy(conn.checksumMode, crc ? "CRC" : "BCC", 4);
    serial::SetReadTimeout(a_, 100);

    const Bytes request = {1, 8, 0x0F, 0, 0x10, 0x00, 0xA2, 4, 7, 0x89, 0, 0};
    uint8_t frame[df1::MaxFrameSize(32)];
    const size_t requestLength = df1::BuildFrame(request.data(), request.size(), crc, frame);
    const Bytes requestFrame(frame, frame + requestLength);
    const Bytes reply = {8, 1, 0x4F, 0, 0x10, 0x00, 0x10, 0x03, 0x22, 0x10};
    const size_t replyLength = df1::BuildFrame(reply.data(), reply.size(), crc, frame);
    Bytes answer(2 + replyLength);
    answer[0] = df1::kDle;
    answer[1] = df1::kAck;
    std::memcpy(answer.data() + 2, frame, replyLength);

    Bytes seenRequest, seenAck;
    std::thread controller([&] {
      seenRequest = ReadSome(b_, static_cast<uint32_t>(requestLength));
      serial::WritePort(b_, answer.data(), static_cast<uint32_t>(answer.size()), nullptr);
      seenAck = ReadSome(b_, 2);
    });
    uint8_t dest[4] = {};
    const int result = df1::RunExchange(&conn, request.data(), request.size(), dest, 10);
    controller.join();
    EXPECT_EQ(result, QEL_OK);
    EXPECT_EQ(seenRequest, requestFrame);
    EXPECT_EQ(seenAck, (Bytes{df1::kDle, df1::kAck}));
    EXPECT_EQ(Bytes(dest, dest + 4), (Bytes{0x10, 0x03, 0x22, 0x10}));
  }
}

// A device that takes nothing more (here: a pty whose other end reads
// nothing, until its buffer is full) ends the write within its bound, short,
// rather than holding the caller.
TEST_F(ComPair, WriteThatIsNotTakenEndsWithinItsBound) {
  serial::SetReadTimeout(a_, 20);
  const Bytes chunk(256, 0x55);
  std::atomic<bool> finished{false};
  int result = serial::kPortOk;
  uint32_t written = 0;
  double longest = 0;
  int writes = 0;
  std::thread writer([&] {
    // Bounded: a pty buffer holds far less than 64 MB.
    for (; writes < 256 * 1024 && result == serial::kPortOk; ++writes) {
      const double start = NowMs();
      result = serial::WritePort(a_, chunk.data(), static_cast<uint32_t>(chunk.size()), &written);
      longest = std::max(longest, NowMs() - start);
    }
    finished = true;
  });
  const double deadline = NowMs() + 60000;
  while (!finished && NowMs() < deadline) Sleep(20);
  if (!finished) {
    // The write hangs: report it and end here, since the thread cannot be
    // stopped.
    ADD_FAILURE() << "a write still waits after 60 s (" << writes << " writes done)";
    std::fflush(stdout);
    ExitProcess(1);
  }
  writer.join();
  EXPECT_EQ(result, serial::kPortShortWrite);
  EXPECT_LT(written, chunk.size());
  // 256 bytes at 2 ms and 200 ms; generous for a busy machine.
  EXPECT_LT(longest, 5000.0);
  serial::PurgeInput(b_);
}

// At 1200 baud a 250-byte frame is about 2.1 s on the line, longer than the
// 1 s reply time-out: the wait for the acknowledgement runs from when the
// frame has left, here a controller that takes each byte in its line time.
TEST_F(ComPair, AcknowledgementWaitRunsFromWhenTheFrameHasLeft) {
  ConnState conn{};
  conn.port = a_;
  conn.localStation = 8;
  conn.link.baudRate = 1200;
  conn.link.dataBits = 8;
  std::memcpy(conn.checksumMode, "BCC", 4);
  serial::SetReadTimeout(a_, 100);

  Bytes request = {1, 8, 0x0F, 0, 0, 0, 0xAA, 232, 7, 0x89, 0, 0};
  for (int i = 0; i < 232; ++i) request.push_back(static_cast<uint8_t>(i + 1));
  uint8_t frame[df1::MaxFrameSize(300)];
  const size_t requestLength = df1::BuildFrame(request.data(), request.size(), false, frame);
  const Bytes reply = {8, 1, 0x4F, 0, 0, 0};
  Bytes answer = {df1::kDle, df1::kAck};
  const size_t replyLength = df1::BuildFrame(reply.data(), reply.size(), false, frame);
  answer.insert(answer.end(), frame, frame + replyLength);

  size_t seen = 0;
  std::thread controller([&] {
    serial::SetReadTimeout(b_, 300);
    const double start = NowMs();
    for (; seen < requestLength; ++seen) {
      uint8_t byte = 0;
      if (serial::ReadPort(b_, &byte, 1, nullptr) != serial::kPortOk) return;
      // Ten bits at 1200 baud: this byte has arrived no earlier than this.
      const double arrives = start + (seen + 1) * 10000.0 / 1200;
      while (NowMs() < arrives) Sleep(1);
    }
    serial::WritePort(b_, answer.data(), static_cast<uint32_t>(answer.size()), nullptr);
    ReadSome(b_, 2);
  });
  const double start = NowMs();
  const int result = df1::RunExchange(&conn, request.data(), request.size(), nullptr, 6);
  const double elapsed = NowMs() - start;
  controller.join();
  EXPECT_EQ(result, QEL_OK);
  EXPECT_EQ(seen, requestLength);
  EXPECT_GE(elapsed, 2000.0);
}

TEST(ComPorts, NulAndMissingPorts) {
  serial::PortHandle nul = nullptr;
  ASSERT_EQ(serial::OpenPort(Line("NUL"), &nul), serial::kPortOk);
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  uint32_t written = 0;
  EXPECT_EQ(serial::WritePort(nul, bytes, 5, &written), serial::kPortOk);
  EXPECT_EQ(written, 5u);
  uint8_t buffer[4];
  uint32_t received = 9;
  const double start = NowMs();
  EXPECT_EQ(serial::ReadPort(nul, buffer, 4, &received), serial::kPortIoFailed);
  EXPECT_LT(NowMs() - start, 900.0);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(serial::SetReadTimeout(nul, 20), 0);
  EXPECT_EQ(serial::ClosePort(nul), serial::kPortOk);

  serial::PortHandle missing = reinterpret_cast<serial::PortHandle>(1);
  EXPECT_EQ(serial::OpenPort(Line("COM9"), &missing), serial::kPortOpenFailed);
  EXPECT_EQ(missing, nullptr);
  const char noNul[12] = {'C', 'O', 'M', '5', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  EXPECT_EQ(serial::OpenPort(Line(noNul), &missing), serial::kPortOpenFailed);
}

// Wine refuses DTR handshake and RTS toggle on a pty: the open then fails with
// the configuration code and leaves nothing open; Windows proper takes them.
TEST(ComPorts, RefusedConfigurationGivesFive) {
  for (uint16_t flags : {uint16_t{0x8000}, uint16_t{0x2000}}) {
    SCOPED_TRACE(flags);
    serial::PortHandle port = nullptr;
    const int result = serial::OpenPort(Line("COM5", flags), &port);
    std::printf("control flags 0x%04X: OpenPort gives %d\n", flags, result);
    if (result == serial::kPortOk) {
      EXPECT_EQ(serial::ClosePort(port), serial::kPortOk);
      continue;
    }
    EXPECT_EQ(result, serial::kPortSetStateFailed);
    EXPECT_EQ(port, nullptr);
  }
  serial::PortHandle port = nullptr;
  serial::LineSettings badStop = Line("COM5");
  badStop.stopBits = 7;
  EXPECT_EQ(serial::OpenPort(badStop, &port), serial::kPortSetStateFailed);
  EXPECT_EQ(port, nullptr);
}

TEST(ComPorts, NullHandle) {
  uint8_t byte = 0;
  EXPECT_EQ(serial::ClosePort(nullptr), serial::kPortIoFailed);
  EXPECT_EQ(serial::SetReadTimeout(nullptr, 10), 0);
  EXPECT_EQ(serial::PurgeInput(nullptr), 1);
  EXPECT_EQ(serial::WritePort(nullptr, &byte, 1, nullptr), serial::kPortIoFailed);
  EXPECT_EQ(serial::ReadPort(nullptr, &byte, 1, nullptr), serial::kPortIoFailed);
}

}  // namespace
