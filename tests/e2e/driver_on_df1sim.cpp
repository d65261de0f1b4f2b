/*
 * Loads the driver through the host kit, opens one connection on a pseudo-terminal served by
 * df1sim, and records what the simulator receives. The constructor writes the settings file,
 * starts the simulator with an event hook, then loads the driver and opens the connection. The
 * hook appends one letter per received frame or control byte to shape_ under mutex_. Shape polls
 * that string, Requests reads the simulator's frame records, and Clear empties both between calls.
 * Item, Header and Concat build the requests and the expected bytes the tests compare against.
 */
#include "driver_on_df1sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "hostkit/library.h"
#include "hostkit/settings_file.h"
#include "support/df1_frames.h"

namespace e2e {

namespace {

// The settings file is written under this number and the line opens under the same one, so the
// driver reads the file this fixture wrote.
constexpr int32_t kConnection = 7;

// One letter for an event of something the simulator received, or 0.
char Letter(const df1sim::Event& e) {
  // Kinds not listed here yield 0, which the event hook drops. A control byte other than 0x06,
  // 0x15 or 0x05 shows as '?'.
  switch (e.kind) {
    case df1sim::EventKind::kFrameReceived:
      return e.checkOk ? 'F' : 'B';
    case df1sim::EventKind::kFrameAbandoned:
      return '?';
    case df1sim::EventKind::kControlReceived:
      return e.control == 0x06 ? 'A' : e.control == 0x15 ? 'N' : e.control == 0x05 ? 'E' : '?';
    default:
      return 0;
  }
}

}  // namespace

DriverOnDf1sim::DriverOnDf1sim(bool crc, int32_t timeoutUnits, const std::string& table) {
  std::string error;
  EXPECT_TRUE(hostkit::WriteSettingsFile(dir_.path(), kConnection, kLocalStation, crc, error)) << error;

  df1sim::Config config;
  config.station = kSimStation;
  config.checksum = crc ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
  config.table = table;
  // The lock is needed because Shape polls shape_ while the simulator appends to it.
  config.onEvent = [this](const df1sim::Event& e) {
    const char letter = Letter(e);
    if (letter == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    shape_ += letter;
  };
  sim_ = std::make_unique<df1sim::Simulator>(config);
  const std::string port = sim_->StartOnPty();

  // When loading or allocating fails, connection_ stays null, so Call returns -1 and conn() falls
  // back to blank_.
  if (!driver_.Load(hostkit::DriverPathIn(QEL_BIN_DIR), error)) {
    ADD_FAILURE() << error;
    return;
  }
  connection_ = std::make_unique<hostkit::Connection>(driver_);
  if (!connection_->Allocate(error)) {
    ADD_FAILURE() << error;
    connection_.reset();
    return;
  }
  hostkit::LineSettings line;
  line.port = port;
  line.baudRate = 19200;
  line.replyTimeout = timeoutUnits;
  line.connection = kConnection;
  // The two checks that follow show the driver read this fixture's settings file: station 5, and
  // CRC or BCC as written.
  const int32_t opened = connection_->Open(line);
  EXPECT_EQ(opened, QEL_OK) << "opening " << port;
  EXPECT_EQ(conn().localStation, kLocalStation);
  EXPECT_STREQ(conn().checksumMode, crc ? "CRC" : "BCC");
}

DriverOnDf1sim::~DriverOnDf1sim() {
  // The port closes before the simulator stops, the driver unloads last.
  if (connection_ && connection_->state()->port != nullptr) Call(QEL_OP_CLOSE, nullptr);
  connection_.reset();
  if (sim_) sim_->Stop();
}

int32_t DriverOnDf1sim::Call(int32_t opcode, void* params) {
  if (!connection_) return -1;
  return driver_.Call(opcode, params, connection_->state());
}

// Returns shape_ once it holds at least `length` letters, or whatever arrived after 5 seconds. A
// short string then fails the test's exact comparison. The sleep happens outside the lock so the
// hook can append meanwhile.
std::string DriverOnDf1sim::Shape(size_t length) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shape_.size() >= length || std::chrono::steady_clock::now() > deadline) return shape_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<Bytes> DriverOnDf1sim::Requests() const {
  std::vector<Bytes> out;
  for (const df1sim::FrameRecord& frame : sim_->ReceivedFrames()) out.push_back(frame.message);
  return out;
}

// Used between two calls on one fixture, so the second call's letters and frames start from empty.
void DriverOnDf1sim::Clear() {
  sim_->ClearRecords();
  std::lock_guard<std::mutex> lock(mutex_);
  shape_.clear();
}

// The element sits in the low bits, the file from bit 12 and the sub-element from bit 24. For
// example, T4:2 sub 2 packs to 2 | 4<<12 | 2<<24 = 0x02004002. The width is 32 for file type F and
// 16 for every other type.
ItemRequest Item(char fileType, uint32_t file, uint32_t element, uint32_t sub, int32_t dataType,
                 int32_t count, void* values, int32_t bit) {
  ItemRequest item{};
  item.address = {kSimStation, fileType, element | file << 12 | sub << 24, bit, fileType == 'F' ? 32 : 16};
  item.dataType = dataType;
  item.count = count;
  item.values = values;
  return item;
}

// Puts the simulator (1) as destination and the driver's local station 5 as source.
Bytes Header(uint8_t fnc, uint8_t size, uint16_t tns, uint8_t file, uint8_t typeCode, uint8_t element,
             uint8_t sub) {
  return qel::test::RequestHeader(fnc, size, file, typeCode, element, sub, tns, kSimStation,
                                  static_cast<uint8_t>(kLocalStation));
}

// Takes `a` by value so callers can pass a fresh Header and get the joined bytes back.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace e2e
