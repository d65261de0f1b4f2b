// Connections used at the same time from different threads, each on its own
// pseudo-terminal with its own simulated controller: the driver keeps its
// buffers on each call's stack, so no value, frame or transaction number may
// cross from one connection to another. Run under ThreadSanitizer as well,
// which also watches the first, concurrent, use of the host library.
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "df1sim/simulator.h"
#include "hostkit/driver.h"
#include "hostkit/library.h"
#include "hostkit/settings_file.h"
#include "hostlib/host_library.h"
#include "qel/abi.h"
#include "support/host_log.h"
#include "support/temp_dir.h"

extern "C" int32_t QelMain(QelRequest* request);

namespace {

constexpr uint8_t kSimStation = 1;
constexpr int kRounds = 60;

// The driver linked into this test, for what only its insides show.
int32_t Call(ConnState* conn, int32_t opcode, void* params, int32_t arg = 0) {
  QelRequest request{conn, opcode, arg, 0, params};
  return QelMain(&request);
}

// The driver library as a host loads it, through the host kit.
const hostkit::Driver& Library() {
  static const hostkit::Driver* driver = [] {
    auto* d = new hostkit::Driver;
    std::string error;
    if (!d->Load(hostkit::DriverPathIn(QEL_BIN_DIR), error)) ADD_FAILURE() << error;
    return d;
  }();
  return *driver;
}

ItemAddress Parse(const std::string& text, int32_t dataType) {
  ItemAddress address{};
  EXPECT_EQ(Library().Parse(text, dataType, address), QEL_OK) << text;
  return address;
}

ItemRequest Item(const ItemAddress& address, int32_t dataType, int32_t count, void* values) {
  ItemRequest item{};
  item.address = address;
  item.dataType = dataType;
  item.count = count;
  item.values = values;
  return item;
}

// What one connection's thread saw go wrong; checked on the main thread.
struct Outcome {
  int opened = -1;
  std::vector<std::string> faults;
};

// Connection i: its own controller, whose integers N7:e hold 1000 i + e and
// whose string G9:0 names it; its own local station 10 + i; CRC on even i,
// BCC on odd.
class Connection {
 public:
  explicit Connection(int index) : index_(index), conn_(Library()) {
    df1sim::Config config;
    config.station = kSimStation;
    config.checksum = Crc() ? df1sim::Checksum::kCrc : df1sim::Checksum::kBcc;
    std::string table;
    for (int e = 0; e < 50; ++e)
      table += "N7:" + std::to_string(e) + " = " + std::to_string(Base() + e) + "\n";
    table += "G9:0 = \"" + Name() + "\"\nF8:0 = " + std::to_string(index + 0.5) + "\n";
    config.table = table;
    sim_ = std::make_unique<df1sim::Simulator>(config);
    port_ = sim_->StartOnPty();
  }

  bool Crc() const { return index_ % 2 == 0; }
  int Base() const { return 1000 * index_; }
  uint16_t Station() const { return static_cast<uint16_t>(10 + index_); }
  int32_t Number() const { return 20 + index_; }  // connection number: settings file qelDA3NN.int
  std::string Name() const { return "CONNECTION " + std::to_string(index_); }
  df1sim::Simulator& sim() { return *sim_; }
  ConnState& conn() { return *conn_.state(); }
  int32_t Transact(int32_t opcode, void* params) { return Library().Call(opcode, params, conn_.state()); }

  // The thread's work: open, then rounds of reads of this controller's own
  // values and writes read back, then close.
  void Run(std::barrier<>& start, Outcome& out) {
    hostkit::LineSettings line;
    line.port = port_;
    line.replyTimeout = 100;  // generous: a sanitizer slows everything down
    line.baudRate = 19200;
    line.connection = Number();
    std::string error;
    const bool allocated = conn_.Allocate(error);
    start.arrive_and_wait();
    if (!allocated) return;
    out.opened = conn_.Open(line);
    if (out.opened != QEL_OK) return;

    auto fault = [&out](const std::string& what) {
      if (out.faults.size() < 20) out.faults.push_back(what);
    };
    const ItemAddress block = Parse("01N007000", 0);
    const ItemAddress name = Parse("01G009000", QEL_TYPE_STRING);
    for (int round = 0; round < kRounds; ++round) {
      const int element = round % 40;
      // A block of this controller's integers.
      uint16_t words[10];
      ItemRequest read = Item(block, 0, 10, words);
      if (Transact(QEL_OP_READ_BLOCK, &read) != QEL_OK) {
        fault("read block failed in round " + std::to_string(round));
        continue;
      }
      // Each word holds this controller's first value or this connection's
      // own write.
      for (int i = 0; i < 10; ++i) {
        if (words[i] != Base() + i && words[i] != Written(i)) {
          fault("N7:" + std::to_string(i) + " read " + std::to_string(words[i]));
        }
      }
      // A write of a value only this connection uses, read back.
      uint16_t slots[2] = {0, Written(element)};
      ItemRequest write = Item(Parse("01N007" + Three(element), 0), 0, 1, slots);
      if (Transact(QEL_OP_WRITE_VALUE, &write) != QEL_OK)
        fault("write failed in round " + std::to_string(round));
      uint16_t back[2] = {0, 0};
      ItemRequest readBack = Item(Parse("01N007" + Three(element), 0), 0, 1, back);
      if (Transact(QEL_OP_READ_VALUE, &readBack) != QEL_OK || back[1] != Written(element)) {
        fault("read back of N7:" + std::to_string(element) + " gave " + std::to_string(back[1]));
      }
      // The controller's name, a string read through the longest reply.
      char text[83];
      ItemRequest readName = Item(name, QEL_TYPE_STRING, 1, text);
      if (Transact(QEL_OP_READ_VALUE, &readName) != QEL_OK || Name() != text) {
        fault("string read gave another name in round " + std::to_string(round));
      }
    }
    conn_.Close();
  }

  uint16_t Written(int element) const { return static_cast<uint16_t>(0x8000 | index_ << 8 | element); }

 private:
  static std::string Three(int n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03d", n);
    return buf;
  }

  int index_;
  std::unique_ptr<df1sim::Simulator> sim_;
  std::string port_;
  hostkit::Connection conn_;
};

class Concurrency : public ::testing::TestWithParam<int> {};

TEST_P(Concurrency, EachConnectionGetsItsOwnControllersValues) {
  const int n = GetParam();
  qel::test::TempDir dir;  // the settings files are read from here
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < n; ++i) {
    connections.push_back(std::make_unique<Connection>(i));
    const Connection& c = *connections.back();
    std::string error;
    ASSERT_TRUE(hostkit::WriteSettingsFile(dir.path(), c.Number(), c.Station(), c.Crc(), error)) << error;
  }
  std::vector<Outcome> outcomes(n);
  std::barrier<> start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { connections[i]->Run(start, outcomes[i]); });
  }
  for (auto& t : threads) t.join();

  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    Connection& c = *connections[i];
    ASSERT_EQ(outcomes[i].opened, QEL_OK);
    EXPECT_EQ(outcomes[i].faults, std::vector<std::string>{});
    EXPECT_EQ(c.conn().localStation, c.Station());
    EXPECT_STREQ(c.conn().checksumMode, c.Crc() ? "CRC" : "BCC");
    // Four transactions a round, each a single attempt on a clean line.
    EXPECT_EQ(c.conn().transaction, 4 * kRounds);
    // On the wire: only this connection's frames reached this controller,
    // every one with a good check.
    const df1sim::Counters counters = c.sim().Counters();
    EXPECT_EQ(counters.badFrames, 0u);
    EXPECT_EQ(counters.otherStation, 0u);
    EXPECT_EQ(counters.requestsServed, 4u * kRounds);
    std::set<uint8_t> sources;
    for (const auto& frame : c.sim().ReceivedFrames()) {
      ASSERT_GE(frame.message.size(), 6u);
      EXPECT_TRUE(frame.checkOk);
      EXPECT_EQ(frame.message[0], kSimStation);
      sources.insert(frame.message[1]);
    }
    EXPECT_EQ(sources, std::set<uint8_t>{static_cast<uint8_t>(c.Station())});
    for (int e = 0; e < 40 && e < kRounds; ++e) EXPECT_EQ(c.sim().Word(7, e), c.Written(e));
  }
}

INSTANTIATE_TEST_SUITE_P(Connections, Concurrency, ::testing::Values(2, 8));

// Many threads reach the host library for the first time at once (each open
// logs that its settings file is missing): its functions are looked up once,
// every thread gets the same table, and every message reaches the host.
TEST(ConcurrencyHostLibrary, FirstUseFromManyThreadsFindsTheFunctionsOnce) {
  constexpr int kThreads = 8;
  qel::test::TempDir dir;
  qel::test::HostLog log;
  std::barrier<> start(kThreads);
  std::vector<const qel::HostLibrary*> seen(kThreads);
  std::vector<int32_t> results(kThreads, -1);
  std::vector<ConnState> conns(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      OpenRequest open{};
      open.enable = 0;  // the settings only: no port
      start.arrive_and_wait();
      results[i] = Call(&conns[i], QEL_OP_OPEN, &open, 40 + i);
      seen[i] = &qel::Host();
    });
  }
  for (auto& t : threads) t.join();

  std::multiset<std::string> expected;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], QEL_OK);
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(conns[i].localStation, 8);
    expected.insert("QelDA3 : File qelDA3" + std::to_string(40 + i) +
                    ".int not found !(Station Number = 10(Octal))");
  }
  const std::vector<std::string> messages = log.Messages();
  EXPECT_EQ(std::multiset<std::string>(messages.begin(), messages.end()), expected);
}

}  // namespace
