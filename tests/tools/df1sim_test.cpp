#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "df1/frame.h"
#include "df1sim/simulator.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace df1 = qel::df1;

Bytes Frame(const Bytes& message, bool crc) {
  Bytes frame(df1::MaxFrameSize(message.size()));
  frame.resize(df1::BuildFrame(message.data(), message.size(), crc, frame.data()));
  return frame;
}

// A typed logical request in the driver's form: three-byte file and element
// fields, one-byte sub-element.
Bytes Request(uint8_t dst, uint8_t src, uint16_t tns, uint8_t fnc, uint8_t size, int file, uint8_t type,
              int element, int sub, const Bytes& tail = {}) {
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

Bytes Answer(const Bytes& request, df1sim::DataTable& table) {
  return df1sim::AnswerRequest(request.data(), request.size(), table).reply;
}

// The master's side of a pseudo-terminal served by the simulator.
class Master {
 public:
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
      if (w > 0) done += static_cast<size_t>(w);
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

const Bytes kAck = {df1::kDle, df1::kAck};
const Bytes kNak = {df1::kDle, df1::kNak};

}  // namespace

TEST(Df1simAnswer, ReadsAndWritesWords) {
  df1sim::DataTable table;
  table.SetWord("N7:0", 0x1234);
  table.SetWord("N7:1", 0xFF10);
  EXPECT_EQ(Answer(Request(1, 0, 0x0102, 0xA2, 4, 7, 0x89, 0, 0), table),
            (Bytes{0, 1, 0x4F, 0, 0x02, 0x01, 0x34, 0x12, 0x10, 0xFF}));
  EXPECT_EQ(Answer(Request(1, 0, 7, 0xAA, 4, 7, 0x89, 5, 0, {0x05, 0x00, 0xCD, 0xAB}), table),
            (Bytes{0, 1, 0x4F, 0, 7, 0}));
  EXPECT_EQ(table.Word("N7:5"), 5);
  EXPECT_EQ(table.Word("N7:6"), 0xABCD);
  EXPECT_EQ(table.Word("N7:4"), 0);
  EXPECT_EQ(table.Word("N7:7"), 0);
}

TEST(Df1simLine, AnswersReadAndWriteOnPty) {
  df1sim::Config config;
  config.table = "N7:0 = 100\n";
  df1sim::Simulator sim(config);
  const std::string port = sim.StartOnPty();
  ASSERT_EQ(port.rfind("pts/", 0), 0u) << port;
  Master master(port);
  ASSERT_TRUE(master.Ok());

  const Bytes read = Request(1, 0, 1, 0xA2, 2, 7, 0x89, 0, 0);
  master.Write(Frame(read, false));
  EXPECT_EQ(master.Read(2), kAck);
  EXPECT_EQ(master.ReadFrame(false), Frame(Bytes{0, 1, 0x4F, 0, 1, 0, 100, 0}, false));
  master.Write(kAck);

  const Bytes write = Request(1, 0, 2, 0xAA, 2, 7, 0x89, 1, 0, {0x2A, 0x00});
  master.Write(Frame(write, false));
  EXPECT_EQ(master.Read(2), kAck);
  EXPECT_EQ(master.ReadFrame(false), Frame(Bytes{0, 1, 0x4F, 0, 2, 0}, false));
  master.Write(kAck);
  EXPECT_EQ(sim.Word("N7:1"), 42);

  ASSERT_TRUE(sim.WaitUntil([](const df1sim::Counters& c) { return c.requestsServed == 2; }, 3000ms));
  const auto frames = sim.ReceivedFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].message, read);
  EXPECT_EQ(frames[1].wire, Frame(write, false));
  EXPECT_TRUE(frames[1].checkOk);
}
