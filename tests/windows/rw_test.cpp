// Reads and writes of every kind through ZIRIZOD3.DLL under wine, against the
// native df1sim on COM7 (CRC mode, station 1). What the driver writes is read
// back through the driver, so each kind is checked in both directions; the
// simulator's trace file shows the frames exactly as they left the DLL.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "df1/frame.h"
#include "support.h"

namespace {

constexpr int32_t kConnection = 7;

QelMainFn qel = nullptr;
ConnState conn{};
// The simulator writes its trace (--trace-file in rw_test.args) into the
// folder the test starts in.
std::string tracePath;

int32_t Call(int32_t opcode, void* params) {
  QelRequest request{&conn, opcode, kConnection, 0, params};
  return qel(&request);
}

ItemRequest Item(char fileType, uint32_t file, uint32_t element, uint32_t sub, int32_t dataType,
                 int32_t count, void* values, int32_t bit = QEL_NO_BIT, int32_t station = 1) {
  ItemRequest item{};
  item.address = {station, fileType, element | file << 12 | sub << 24, bit, fileType == 'F' ? 32 : 16};
  item.dataType = dataType;
  item.count = count;
  item.values = values;
  return item;
}

class ReadWriteUnderWine : public ::testing::Test {
 protected:
  // One connection for the whole program, as a host keeps it: transaction
  // numbers keep rising from test to test.
  static void SetUpTestSuite() {
    qel = wintest::LoadDriver();
    const std::string port = wintest::Env("QEL_TEST_SIM_PORT");
    if (qel == nullptr || port.empty()) return;
    char start[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, start);
    tracePath = std::string(start) + "\\rw_sim_trace.txt";
    wintest::EnterTempDir("rw");
    std::FILE* settings = std::fopen("qelDA307.int", "wb");
    ASSERT_NE(settings, nullptr);
    std::fputs("STATION=5\nCHECKSUM=CRC\n", settings);
    std::fclose(settings);
    OpenRequest open{};
    std::strncpy(open.portName, port.c_str(), sizeof open.portName - 1);
    open.enable = 1;
    open.replyTimeout = 20;
    open.baudRate = 19200;
    open.dataBits = 8;
    ASSERT_EQ(Call(QEL_OP_OPEN, &open), QEL_OK);
  }
  static void TearDownTestSuite() {
    if (qel != nullptr && conn.port != nullptr) Call(QEL_OP_CLOSE, nullptr);
  }
  void SetUp() override {
    ASSERT_NE(qel, nullptr);
    ASSERT_FALSE(wintest::Env("QEL_TEST_SIM_PORT").empty()) << "run through wine_run.sh --sim";
    ASSERT_NE(conn.port, nullptr);
    ASSERT_EQ(conn.localStation, 5);
    ASSERT_STREQ(conn.checksumMode, "CRC");
  }
};

}  // namespace

TEST_F(ReadWriteUnderWine, IntegerValueAndBlock) {
  uint16_t out[2] = {0xAAAA, 0x1234};
  ItemRequest write = Item('N', 7, 12, 0, 0, 9, out);
  ASSERT_EQ(Call(QEL_OP_WRITE_VALUE, &write), QEL_OK);
  EXPECT_EQ(write.count, 1);
  EXPECT_EQ(write.values, static_cast<void*>(&out[1]));

  uint16_t in[3] = {0xEEEE, 0xEEEE, 0xEEEE};
  ItemRequest read = Item('N', 7, 12, 0, 0, 9, in);
  ASSERT_EQ(Call(QEL_OP_READ_VALUE, &read), QEL_OK);
  EXPECT_EQ(in[0], 0xEEEE);
  EXPECT_EQ(in[1], 0x1234);
  EXPECT_EQ(in[2], 0xEEEE);

  uint16_t block[10];
  for (int i = 0; i < 10; ++i) block[i] = static_cast<uint16_t>(0x0101 * (i + 1));
  ItemRequest writeBlock = Item('N', 7, 20, 0, 0, 10, block);
  ASSERT_EQ(Call(QEL_OP_WRITE_BLOCK, &writeBlock), QEL_OK);
  uint16_t back[11];
  for (uint16_t& word : back) word = 0xEEEE;
  ItemRequest readBlock = Item('N', 7, 20, 0, 0, 10, back);
  ASSERT_EQ(Call(QEL_OP_READ_BLOCK, &readBlock), QEL_OK);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(back[i], block[i]) << i;
  EXPECT_EQ(back[10], 0xEEEE);
}

TEST_F(ReadWriteUnderWine, FloatValueAndBlock) {
  float value = 1.5f;
  ItemRequest write = Item('F', 8, 1, 0, QEL_TYPE_FLOAT, 1, &value);
  ASSERT_EQ(Call(QEL_OP_WRITE_VALUE, &write), QEL_OK);
  float in[2] = {-1.0f, -1.0f};
  ItemRequest read = Item('F', 8, 1, 0, QEL_TYPE_FLOAT, 1, in);
  ASSERT_EQ(Call(QEL_OP_READ_VALUE, &read), QEL_OK);
  EXPECT_EQ(in[0], 1.5f);
  EXPECT_EQ(in[1], -1.0f);
  EXPECT_EQ(read.values, static_cast<void*>(in));

  float block[5] = {0.25f, -3.0f, 1e20f, 0.0f, 7.75f};
  ItemRequest writeBlock = Item('F', 8, 10, 0, QEL_TYPE_FLOAT, 5, block);
  ASSERT_EQ(Call(QEL_OP_WRITE_BLOCK, &writeBlock), QEL_OK);
  float back[5] = {};
  ItemRequest readBlock = Item('F', 8, 10, 0, QEL_TYPE_FLOAT, 5, back);
  ASSERT_EQ(Call(QEL_OP_READ_BLOCK, &readBlock), QEL_OK);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i], block[i]) << i;
}

TEST_F(ReadWriteUnderWine, Bits) {
  uint16_t word = 0x8001;
  ItemRequest init = Item('B', 3, 5, 0, 0, 1, &word);
  ASSERT_EQ(Call(QEL_OP_WRITE_BLOCK, &init), QEL_OK);

  uint16_t set[2] = {0, 1};
  ItemRequest setBit = Item('B', 3, 5, 0, QEL_TYPE_BIT, 1, set, 3);
  ASSERT_EQ(Call(QEL_OP_WRITE_VALUE, &setBit), QEL_OK);
  uint16_t clear[2] = {0xFFFF, 0};
  ItemRequest clearBit = Item('B', 3, 5, 0, QEL_TYPE_BIT, 1, clear, 15);
  ASSERT_EQ(Call(QEL_OP_WRITE_VALUE, &clearBit), QEL_OK);

  uint16_t back = 0;
  ItemRequest readWord = Item('B', 3, 5, 0, 0, 1, &back);
  ASSERT_EQ(Call(QEL_OP_READ_BLOCK, &readWord), QEL_OK);
  EXPECT_EQ(back, 0x0009);
  for (int32_t bit : {0, 2, 3, 15}) {
    uint16_t in[2] = {0xEEEE, 0xEEEE};
    ItemRequest readBit = Item('B', 3, 5, 0, QEL_TYPE_BIT, 1, in, bit);
    ASSERT_EQ(Call(QEL_OP_READ_VALUE, &readBit), QEL_OK);
    EXPECT_EQ(in[0], 0xEEEE);
    EXPECT_EQ(in[1], (0x0009 >> bit) & 1) << "bit " << bit;
  }
}

TEST_F(ReadWriteUnderWine, TimerAccumulatorBlock) {
  for (uint32_t i = 0; i < 3; ++i) {
    uint16_t acc = static_cast<uint16_t>(100 * (i + 1));
    ItemRequest write = Item('T', 4, 2 + i, 2, 0, 1, &acc);
    ASSERT_EQ(Call(QEL_OP_WRITE_BLOCK, &write), QEL_OK) << i;
  }
  uint16_t back[4] = {0xEEEE, 0xEEEE, 0xEEEE, 0xEEEE};
  ItemRequest read = Item('T', 4, 2, 2, 0, 3, back);
  ASSERT_EQ(Call(QEL_OP_READ_BLOCK, &read), QEL_OK);
  EXPECT_EQ(back[0], 100);
  EXPECT_EQ(back[1], 200);
  EXPECT_EQ(back[2], 300);
  EXPECT_EQ(back[3], 0xEEEE);
  EXPECT_EQ(read.count, 9);
}

TEST_F(ReadWriteUnderWine, Strings) {
  for (const char* text : {"HELLO WINE", "ABC", ""}) {
    char out[84] = {};
    std::strcpy(out, text);
    ItemRequest write = Item('G', 9, 3, 0, QEL_TYPE_STRING, 1, out);
    ASSERT_EQ(Call(QEL_OP_WRITE_VALUE, &write), QEL_OK) << text;
    char in[90];
    std::memset(in, '#', sizeof in);
    ItemRequest read = Item('G', 9, 3, 0, QEL_TYPE_STRING, 1, in);
    ASSERT_EQ(Call(QEL_OP_READ_VALUE, &read), QEL_OK) << text;
    EXPECT_STREQ(in, text);
    EXPECT_EQ(in[std::strlen(text) + 1], '#');
  }
}

// Two fault classes the simulator shows without a script: a station it does
// not serve stays silent (communication failure), and an element outside its
// table is refused with an extended status (refused). Both take five attempts.
TEST_F(ReadWriteUnderWine, SilenceAndRefusal) {
  uint16_t in[2] = {0xEEEE, 0xEEEE};
  const uint16_t before = conn.transaction;
  ItemRequest otherStation = Item('N', 7, 0, 0, 0, 1, in, QEL_NO_BIT, 2);
  EXPECT_EQ(Call(QEL_OP_READ_VALUE, &otherStation), QEL_COMM_FAILURE);
  EXPECT_EQ(static_cast<uint16_t>(conn.transaction - before), 5);

  ItemRequest outside = Item('N', 7, 999, 0, 0, 1, in);
  EXPECT_EQ(Call(QEL_OP_READ_VALUE, &outside), QEL_REFUSED);
  EXPECT_EQ(static_cast<uint16_t>(conn.transaction - before), 10);
  EXPECT_EQ(in[1], 0xEEEE);

  uint16_t value[2] = {0, 1};
  ItemRequest write = Item('N', 7, 999, 0, 0, 1, value);
  EXPECT_EQ(Call(QEL_OP_WRITE_VALUE, &write), QEL_REFUSED);
  EXPECT_EQ(static_cast<uint16_t>(conn.transaction - before), 15);

  // The line is usable again right after.
  ItemRequest good = Item('N', 7, 12, 0, 0, 1, in);
  EXPECT_EQ(Call(QEL_OP_READ_VALUE, &good), QEL_OK);
}

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char part[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
    out += part;
  }
  return out;
}

// True when the simulator's trace holds a received frame of exactly these
// bytes, from DLE STX to the last check byte.
bool SimulatorReceived(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> frame(qel::df1::MaxFrameSize(message.size()));
  frame.resize(qel::df1::BuildFrame(message.data(), message.size(), true, frame.data()));
  const std::string wanted = " RX " + Hex(frame) + " |";
  std::ifstream trace(tracePath);
  for (std::string line; std::getline(trace, line);) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  ADD_FAILURE() << "no frame " << Hex(frame) << " in " << tracePath;
  return false;
}

uint8_t Low(uint16_t value) { return static_cast<uint8_t>(value & 0xFF); }
uint8_t High(uint16_t value) { return static_cast<uint8_t>(value >> 8); }

}  // namespace

// The frames as the DLL put them on COM7: a word write whose TNS and data
// hold 0x10 (doubled on the wire), and a string read of 15 message bytes.
TEST_F(ReadWriteUnderWine, FramesOnTheWire) {
  conn.transaction = 0x100F;
  uint16_t out[2] = {0, 0x1010};
  ItemRequest write = Item('N', 7, 16, 0, 0, 1, out);
  ASSERT_EQ(Call(QEL_OP_WRITE_VALUE, &write), QEL_OK);
  EXPECT_TRUE(SimulatorReceived({0x01, 0x05, 0x0F, 0x00, 0x10, 0x10, 0xAA, 0x02, 0xFF, 0x07, 0x00, 0x89, 0xFF,
                                 0x10, 0x00, 0x00, 0x10, 0x10}));

  char text[90];
  ItemRequest read = Item('G', 9, 3, 0, QEL_TYPE_STRING, 1, text);
  ASSERT_EQ(Call(QEL_OP_READ_VALUE, &read), QEL_OK);
  const uint16_t tns = conn.transaction;
  EXPECT_TRUE(SimulatorReceived(
      {0x01, 0x05, 0x0F, 0x00, Low(tns), High(tns), 0xA2, 0x54, 0xFF, 0x09, 0x00, 0x8D, 0xFF, 0x03, 0x00}));
}
