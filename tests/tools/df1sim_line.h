// The host's side of the line in df1sim's tests: frames, typed requests and
// the master end of the simulator's pseudo-terminal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "df1/frame.h"
#include "df1sim/simulator.h"

namespace df1sim_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace df1 = qel::df1;

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace df1 = qel::df1;

inline Bytes Frame(const Bytes& message, bool crc) {
  Bytes frame(df1::MaxFrameSize(message.size()));
  frame.resize(df1::BuildFrame(message.data(), message.size(), crc, frame.data()));
  return frame;
}

// A typed logical request in the driver's form: three-byte file and element
// fields, one-byte sub-element.
inline Bytes Request(uint8_t dst, uint8_t src, uint16_t tns, uint8_t fnc, uint8_t size, int file,
                     uint8_t type, int element, int sub, const Bytes& tail = {}) {
  Bytes m = {dst,
             src,
             0x0F,
             0x00,
             static_cast<uint8_t>(tns & 0xFF),
             static_cast<uint8_t>(tns >> 8),
             fnc,
             size,
             0xFF,
             static_cast<uint8_t>(file & 0xFF),
             static_cast<uint8_t>(file >> 8),
             type,
             0xFF,
             static_cast<uint8_t>(element & 0xFF),
             static_cast<uint8_t>(element >> 8),
             static_cast<uint8_t>(sub)};
  for (uint8_t b : tail) m.push_back(b);  // (insert trips a false array-bounds warning in GCC 12)
  return m;
}

// The master's side of a pseudo-terminal served by the simulator.
class Master {
 public:
  // Takes over an open descriptor.
  explicit Master(int fd) : fd_(fd) {}
  explicit Master(const std::string& port) {
    fd_ = open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~Master() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  void Write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = write(fd_, bytes.data() + done, bytes.size() - done);
      if (w > 0)
        done += static_cast<size_t>(w);
      else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
  }

  // Up to n bytes, waiting at most timeout for all of them.
  Bytes Read(size_t n, std::chrono::milliseconds timeout = 3000ms) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t b;
      if (read(fd_, &b, 1) == 1) out.push_back(b);
    }
    return out;
  }

  // Reads one whole frame as it is on the wire, DLE STX to its check bytes.
  Bytes ReadFrame(bool crc, std::chrono::milliseconds timeout = 3000ms) {
    Bytes wire = Read(2, timeout);
    if (wire != Bytes{df1::kDle, df1::kStx}) return wire;
    while (true) {
      Bytes b = Read(1, timeout);
      if (b.empty()) return wire;
      wire.push_back(b[0]);
      if (b[0] != df1::kDle) continue;
      b = Read(1, timeout);
      if (b.empty()) return wire;
      wire.push_back(b[0]);
      if (b[0] == df1::kEtx) break;
    }
    Bytes check = Read(crc ? 2 : 1, timeout);
    wire.insert(wire.end(), check.begin(), check.end());
    return wire;
  }

  // True when nothing arrives within the time.
  bool Quiet(std::chrono::milliseconds time) { return Read(1, time).empty(); }

 private:
  int fd_ = -1;
};

// The message of a frame as on the wire: between DLE STX and DLE ETX, DLE
// undoubled.
inline Bytes MessageOf(const Bytes& wire) {
  Bytes m;
  for (size_t i = 2; i + 1 < wire.size(); ++i) {
    if (wire[i] == df1::kDle) {
      if (wire[i + 1] != df1::kDle) break;
      ++i;
    }
    m.push_back(wire[i]);
  }
  return m;
}

inline const Bytes kAck = {df1::kDle, df1::kAck};
inline const Bytes kNak = {df1::kDle, df1::kNak};

// Collects the simulator's events; waits for them with a bound.
class EventLog {
 public:
  std::function<void(const df1sim::Event&)> Callback() {
    return [this](const df1sim::Event& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
    };
  }
  // The events once there are at least n of them (or after 3 s, what came).
  std::vector<df1sim::Event> WaitFor(size_t n) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (events_.size() >= n) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<df1sim::Event> events_;
};

// A simulator on a pty and the master end of it.
class Df1simLine : public ::testing::Test {
 protected:
  void Start(df1sim::Config config = {}) {
    sim_ = std::make_unique<df1sim::Simulator>(config);
    crc_ = config.checksum == df1sim::Checksum::kCrc;
    master_ = std::make_unique<Master>(sim_->StartOnPty());
    ASSERT_TRUE(master_->Ok());
  }
  // Sends a request and reads the acknowledgement and the reply frame.
  Bytes Exchange(const Bytes& request, bool ack = true) {
    master_->Write(Frame(request, crc_));
    const Bytes a = master_->Read(2);
    EXPECT_EQ(a, kAck);
    Bytes reply = master_->ReadFrame(crc_);
    if (ack) master_->Write(kAck);
    return reply;
  }
  bool WaitServed(uint64_t n) {
    return sim_->WaitUntil([n](const df1sim::Counters& c) { return c.requestsServed >= n; }, 3000ms);
  }

  std::unique_ptr<df1sim::Simulator> sim_;
  std::unique_ptr<Master> master_;
  bool crc_ = false;
};

}  // namespace df1sim_test

using df1sim_test::Df1simLine;
