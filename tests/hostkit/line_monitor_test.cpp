// The relay on a pseudo-terminal pair: bytes pass both ways unchanged and are
// decoded on the way; a side that takes nothing cannot make it grow without
// bound; it stops cleanly.
#include "hostkit/line_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/pty.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(LineMonitor, RelaysBothWaysAndDecodes) {
  // The relay opens the pty path as the controller's port, and the test reads and writes on the
  // other side.
  qel::test::Pty device;  // the test plays the controller on its master side
  ASSERT_TRUE(device.ok());
  hostkit::MonitorSettings settings;
  settings.devicePath = device.path();
  settings.replyTimeout = 0.2;
  std::vector<std::string> trace;
  std::mutex traceMutex;
  settings.trace = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(traceMutex);
    trace.push_back(line);
  };
  std::string error;
  auto monitor = hostkit::StartLineMonitor(settings, error);
  ASSERT_TRUE(monitor) << error;
  // The driver-side port name comes without a directory, so "/dev/" is put in front of it.
  const std::string driverSide = "/dev/" + monitor->driverPortName();
  const int host = open(driverSide.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(host, 0);

  // One framed request with transaction number 0x0001, as the trace expects "TNS=0001"; it ends in
  // a single check byte.
  const Bytes request = {0x10, 0x02, 0x01, 0x00, 0x0F, 0x00, 0x01, 0x00, 0xA2, 0x02, 0xFF,
                         0x07, 0x00, 0x89, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x03, 0xBD};
  ASSERT_EQ(write(host, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(device.Read(request.size(), 2000), request);
  ASSERT_TRUE(device.Write({0x10, 0x06}));
  uint8_t ack[2] = {};
  size_t got = 0;
  // Collects the two relayed bytes, giving up after 200 tries of 5 ms.
  for (int i = 0; i < 200 && got < 2; ++i) {
    const ssize_t n = read(host, ack + got, 2 - got);
    if (n > 0)
      got += static_cast<size_t>(n);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(ack[0], 0x10);
  EXPECT_EQ(ack[1], 0x06);

  uint64_t end = 0;
  // Starting from position 0, the call reports in `end` where the events stop. The test expects
  // `end` to equal their count, so positions count events from the start.
  const auto events = monitor->RecentAttempts(5, 0, &end);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(end, events.size());
  // Events already used are left out next time.
  for (const auto& e : monitor->RecentAttempts(5, end)) EXPECT_NE(e.kind, hostkit::LineEventKind::kFrame);
  EXPECT_EQ(events[0].kind, hostkit::LineEventKind::kFrame);
  EXPECT_TRUE(events[0].checkOk);
  EXPECT_EQ(events[1].kind, hostkit::LineEventKind::kAck);
  // The controller never replies: after the time-out the trace says so.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  monitor->Stop();
  // A second Stop must be harmless.
  monitor->Stop();
  // The trace callback takes the same mutex, so it may be called from another thread.
  std::lock_guard<std::mutex> lock(traceMutex);
  ASSERT_GE(trace.size(), 3u);
  EXPECT_NE(trace[0].find("host  DST=01 SRC=00 CMD=0F STS=00 TNS=0001 FNC=A2 size=2 N7:0"),
            std::string::npos);
  EXPECT_NE(trace[1].find("plc   DLE ACK"), std::string::npos);
  EXPECT_NE(trace[2].find("no answer within"), std::string::npos) << trace[2];
  close(host);
}

TEST(LineMonitor, BoundsWhatASilentSideLeavesAndStops) {
  qel::test::Pty device;  // never read: the relay's writes to it stall
  ASSERT_TRUE(device.ok());
  hostkit::MonitorSettings settings;
  settings.devicePath = device.path();
  std::string error;
  auto monitor = hostkit::StartLineMonitor(settings, error);
  ASSERT_TRUE(monitor) << error;
  // A non-blocking open keeps the test's writes from stalling once the relay's buffers fill.
  const int host = open(("/dev/" + monitor->driverPortName()).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(host, 0);
  const Bytes chunk(4096, 0x41);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Writes 4 KiB each millisecond until the monitor reports dropped bytes, for at most 20 s.
  while (monitor->bytesDropped() == 0 && std::chrono::steady_clock::now() < until) {
    (void)!write(host, chunk.data(), chunk.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(monitor->bytesDropped(), 0u);
  const auto start = std::chrono::steady_clock::now();
  monitor->Stop();
  // Stop must return within 2 s, even while the relay's writes to the device stall.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  close(host);
}

TEST(LineMonitor, SaysWhyADeviceCannotBeUsed) {
  hostkit::MonitorSettings settings;
  // No such device exists; the error must name the path.
  settings.devicePath = "/dev/ttyQELNONE9";
  std::string error;
  EXPECT_FALSE(hostkit::StartLineMonitor(settings, error));
  EXPECT_NE(error.find("/dev/ttyQELNONE9"), std::string::npos) << error;
}

}  // namespace
