// Reads and writes through QelMain of libzirizod3.so against df1sim on a
// pseudo-terminal, in BCC and CRC mode: the bytes the simulator received,
// the host's buffer, the simulator's table, and every fault class.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "driver_on_df1sim.h"

using namespace e2e;
using df1sim::Fault;

namespace {

// The parameter becomes each fixture's crc flag. The expected messages built with Header do not
// depend on it, so both modes must send identical messages.
class ReadWriteLine : public ::testing::TestWithParam<bool> {
 protected:
  bool crc() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(CheckModes, ReadWriteLine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Crc" : "Bcc"; });

// Copies the first n bytes of the host buffer for comparison with a Case's expected bytes, where
// 0xEE marks bytes the driver must leave alone.
Bytes Slots(const void* values, size_t n) {
  const auto* p = static_cast<const uint8_t*>(values);
  return Bytes(p, p + n);
}

// The string read's expected request is only the first 15 of Header's 16 bytes.
Bytes First(const Bytes& bytes, size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

// Builds the expected shape of identical failed attempts; for example, Repeat("FAA", 5) is 15
// letters.
std::string Repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

}  // namespace

TEST_P(ReadWriteLine, ReadsOfEachKind) {
  struct Case {
    const char* name;
    int32_t opcode;
    ItemRequest item;
    Bytes request;
    Bytes buffer;  // the host's buffer afterwards, from its start (0xEE: not written)
    int32_t countAfter;
  };
  std::array<uint8_t, 128> values;
  // B3:5 = 0x2000 has only bit 13 set, so bit 13 reads 1 and bit 12 reads 0. The three timer
  // accumulators hold distinct values so their order in the buffer shows.
  const std::string table =
      "N7:12 = 0x1234\n"
      "F8:1 = 1.0\n"
      "T4:2.ACC = 100\nT4:3.ACC = 200\nT4:4.ACC = 300\nT4:2.PRE = 7\nT4:3.PRE = 8\n"
      "C5:1.PRE = 0x0BB8\n"
      "B3:5 = 0x2000\n"
      "G9:3 = \"HELLO\"\n"
      "R6:0.LEN = 40\n";
  // Word i of N7:20..29 is (0x80+i)*256 + 0x10+i, stored low byte first. For i = 0 that is 0x8010,
  // expected as 0x10, 0x80.
  Bytes tenWords;
  std::string tenConfig;
  for (int i = 0; i < 10; ++i) {
    tenWords.push_back(static_cast<uint8_t>(0x10 + i));
    tenWords.push_back(static_cast<uint8_t>(0x80 + i));
    tenConfig += "N7:" + std::to_string(20 + i) + " = " + std::to_string((0x80 + i) * 256 + 0x10 + i) + "\n";
  }
  // Integer, counter and bit value reads put their word in the second 16-bit slot (bytes 2-3) and
  // leave the first as 0xEE. Float and string reads fill from the buffer's start. After a read,
  // count is half the requested byte size: three timer accumulators ask for 18 bytes, 6 per timer,
  // and count becomes 9. Ten integers ask for 20 bytes and count becomes 10.
  const std::vector<Case> cases = {
      {"integer value",
       QEL_OP_READ_VALUE,
       Item('N', 7, 12, 0, 0, 4, nullptr),
       Header(0xA2, 2, 1, 7, 0x89, 12, 0),
       {0xEE, 0xEE, 0x34, 0x12, 0xEE, 0xEE},
       1},
      {"float value",
       QEL_OP_READ_VALUE,
       Item('F', 8, 1, 0, QEL_TYPE_FLOAT, 1, nullptr),
       Header(0xA2, 4, 1, 8, 0x8A, 1, 0),
       {0x00, 0x00, 0x80, 0x3F, 0xEE, 0xEE},
       1},
      {"counter preset value",
       QEL_OP_READ_VALUE,
       Item('C', 5, 1, 1, 0, 1, nullptr),
       Header(0xA2, 2, 1, 5, 0x87, 1, 1),
       {0xEE, 0xEE, 0xB8, 0x0B, 0xEE, 0xEE},
       1},
      {"three timer accumulators",
       QEL_OP_READ_BLOCK,
       Item('T', 4, 2, 2, 0, 3, nullptr),
       Header(0xA2, 18, 1, 4, 0x86, 2, 2),
       {100, 0, 200, 0, 0x2C, 0x01, 0xEE, 0xEE},
       9},
      {"one control length",
       QEL_OP_READ_BLOCK,
       Item('R', 6, 0, 1, 0, 1, nullptr),
       Header(0xA2, 2, 1, 6, 0x88, 0, 1),
       {40, 0, 0xEE},
       1},
      {"ten integers", QEL_OP_READ_BLOCK, Item('N', 7, 20, 0, 0, 10, nullptr),
       Header(0xA2, 20, 1, 7, 0x89, 20, 0), Concat(tenWords, {0xEE}), 10},
      {"bit 13 set",
       QEL_OP_READ_VALUE,
       Item('B', 3, 5, 0, QEL_TYPE_BIT, 1, nullptr, 13),
       Header(0xA2, 2, 1, 3, 0x85, 5, 0),
       {0xEE, 0xEE, 0x01, 0x00, 0xEE},
       1},
      {"bit 12 clear",
       QEL_OP_READ_VALUE,
       Item('B', 3, 5, 0, QEL_TYPE_BIT, 1, nullptr, 12),
       Header(0xA2, 2, 1, 3, 0x85, 5, 0),
       {0xEE, 0xEE, 0x00, 0x00, 0xEE},
       1},
      {"string",
       QEL_OP_READ_VALUE,
       Item('G', 9, 3, 0, QEL_TYPE_STRING, 1, nullptr),
       First(Header(0xA2, 84, 1, 9, 0x8D, 3, 0), 15),
       {'H', 'E', 'L', 'L', 'O', 0, 0xEE},
       1},
  };
  // Each Case is copied because cases is const and the call rewrites item.values and item.count.
  // Each case gets a fresh fixture, so its read is transaction 1. "FA" is the request frame with a
  // good check, then the driver's DLE ACK of the reply.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    DriverOnDf1sim line(crc(), 15, table + tenConfig);
    values.fill(0xEE);
    c.item.values = values.data();
    EXPECT_EQ(line.Call(c.opcode, &c.item), QEL_OK);
    EXPECT_EQ(line.Shape(2), "FA");
    EXPECT_EQ(line.Requests(), std::vector<Bytes>{c.request});
    EXPECT_EQ(Slots(values.data(), c.buffer.size()), c.buffer);
    EXPECT_EQ(c.item.count, c.countAfter);
    EXPECT_EQ(line.conn().transaction, 1);
  }
}

TEST_P(ReadWriteLine, WritesOfEachKind) {
  struct Case {
    const char* name;
    int32_t opcode;
    ItemRequest item;
    Bytes buffer;
    Bytes request;
    std::function<void(df1sim::Simulator&)> check;
  };
  Bytes tenWords;
  for (int i = 0; i < 10; ++i) {
    tenWords.push_back(static_cast<uint8_t>(i + 1));
    tenWords.push_back(static_cast<uint8_t>(0x40 + i));
  }
  // The five floats go out as their raw 20 bytes, which is also the request's size byte.
  const float floats[5] = {1.5f, -2.25f, 1e10f, 0.0f, 3.0f};
  Bytes fiveFloats(reinterpret_cast<const uint8_t*>(floats), reinterpret_cast<const uint8_t*>(floats) + 20);
  // Value writes take their word from the second slot, so the buffer {0x1234, 5} sends 05 00. Bit
  // writes send a mask word and then a value word: setting bit 3 sends 0x0008, 0xFFFF and turns
  // 0x8001 into 0x8009. Clearing bit 15 sends 0x8000, 0 and leaves 0x0001. A string sends 0xFFFF,
  // a length word, then its characters swapped within each word with a zero pad. "XYZ" becomes 59
  // 58 00 5A with size 6, and the empty string has size 2.
  const std::vector<Case> cases = {
      {"integer value",
       QEL_OP_WRITE_VALUE,
       Item('N', 7, 12, 0, 0, 3, nullptr),
       {0x34, 0x12, 0x05, 0x00},
       Concat(Header(0xAA, 2, 1, 7, 0x89, 12, 0), {0x05, 0x00}),
       [](df1sim::Simulator& sim) {
         // The neighbours show that only the addressed word changed; N7:13 keeps its table value
         // 0x7777.
         EXPECT_EQ(sim.Word("N7:12"), 5);
         EXPECT_EQ(sim.Word("N7:11"), 0);
         EXPECT_EQ(sim.Word("N7:13"), 0x7777);
       }},
      {"float value",
       QEL_OP_WRITE_VALUE,
       Item('F', 8, 1, 0, QEL_TYPE_FLOAT, 3, nullptr),
       {0x00, 0x00, 0x80, 0x3F},
       Concat(Header(0xAA, 4, 1, 8, 0x8A, 1, 0), {0x00, 0x00, 0x80, 0x3F}),
       [](df1sim::Simulator& sim) { EXPECT_EQ(sim.Float("F8:1"), 1.0f); }},
      {"bit 3 set",
       QEL_OP_WRITE_VALUE,
       Item('B', 3, 5, 0, QEL_TYPE_BIT, 1, nullptr, 3),
       {0x00, 0x00, 0x02, 0x00},
       Concat(Header(0xAB, 2, 1, 3, 0x85, 5, 0), {0x08, 0x00, 0xFF, 0xFF}),
       [](df1sim::Simulator& sim) { EXPECT_EQ(sim.Word("B3:5"), 0x8009); }},
      {"bit 15 clear",
       QEL_OP_WRITE_VALUE,
       Item('B', 3, 5, 0, QEL_TYPE_BIT, 1, nullptr, 15),
       {0xFF, 0xFF, 0, 0},
       Concat(Header(0xAB, 2, 1, 3, 0x85, 5, 0), {0x00, 0x80, 0x00, 0x00}),
       [](df1sim::Simulator& sim) { EXPECT_EQ(sim.Word("B3:5"), 0x0001); }},
      {"timer enable bit",
       QEL_OP_WRITE_VALUE,
       Item('T', 4, 2, 0, QEL_TYPE_BIT, 1, nullptr, 15),
       {0, 0, 1, 0},
       Concat(Header(0xAB, 2, 1, 4, 0x86, 2, 0), {0x00, 0x80, 0xFF, 0xFF}),
       [](df1sim::Simulator& sim) {
         // Sub-element 0 of the timer gains bit 15 while its preset stays 7.
         EXPECT_EQ(sim.Word(4, 2, 0), 0x8000);
         EXPECT_EQ(sim.Word("T4:2.PRE"), 7);
       }},
      {"string XYZ",
       QEL_OP_WRITE_VALUE,
       Item('G', 9, 3, 0, QEL_TYPE_STRING, 1, nullptr),
       {'X', 'Y', 'Z', 0},
       Concat(Header(0xAB, 6, 1, 9, 0x8D, 3, 0), {0xFF, 0xFF, 0x03, 0x00, 0x59, 0x58, 0x00, 0x5A}),
       [](df1sim::Simulator& sim) { EXPECT_EQ(sim.String("G9:3"), "XYZ"); }},
      {"empty string",
       QEL_OP_WRITE_VALUE,
       Item('G', 9, 3, 0, QEL_TYPE_STRING, 1, nullptr),
       {0},
       Concat(Header(0xAB, 2, 1, 9, 0x8D, 3, 0), {0xFF, 0xFF, 0x00, 0x00}),
       [](df1sim::Simulator& sim) { EXPECT_EQ(sim.String("G9:3"), ""); }},
      {"ten integers", QEL_OP_WRITE_BLOCK, Item('N', 7, 20, 0, 0, 10, nullptr), tenWords,
       Concat(Header(0xAA, 20, 1, 7, 0x89, 20, 0), tenWords),
       [](df1sim::Simulator& sim) {
         // N7:30 staying 0 shows the block stopped after ten words.
         for (int i = 0; i < 10; ++i) EXPECT_EQ(sim.Word(7, 20 + i), (0x40 + i) * 256 + i + 1) << i;
         EXPECT_EQ(sim.Word(7, 30), 0);
       }},
      {"five floats", QEL_OP_WRITE_BLOCK, Item('F', 8, 2, 0, QEL_TYPE_FLOAT, 5, nullptr), fiveFloats,
       Concat(Header(0xAA, 20, 1, 8, 0x8A, 2, 0), fiveFloats),
       [&floats](df1sim::Simulator& sim) {
         for (int i = 0; i < 5; ++i) EXPECT_EQ(sim.Float("F8:" + std::to_string(2 + i)), floats[i]) << i;
       }},
      {"one timer preset",
       QEL_OP_WRITE_BLOCK,
       Item('T', 4, 2, 1, 0, 1, nullptr),
       {0x10, 0x27},
       Concat(Header(0xAA, 2, 1, 4, 0x86, 2, 1), {0x10, 0x27}),
       [](df1sim::Simulator& sim) {
         // Bytes 0x10, 0x27 are the preset 10000 low byte first; the accumulator keeps 9.
         EXPECT_EQ(sim.Word("T4:2.PRE"), 10000);
         EXPECT_EQ(sim.Word("T4:2.ACC"), 9);
       }},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Nonzero neighbours and old values let the checks tell a write apart from no change.
    DriverOnDf1sim line(crc(), 15,
                        "N7:13 = 0x7777\nB3:5 = 0x8001\nG9:3 = \"ABCDEFG\"\nT4:2.PRE = 7\nT4:2.ACC = 9\n");
    Bytes values = c.buffer;
    c.item.values = values.data();
    EXPECT_EQ(line.Call(c.opcode, &c.item), QEL_OK);
    EXPECT_EQ(line.Shape(2), "FA");
    EXPECT_EQ(line.Requests(), std::vector<Bytes>{c.request});
    // Writes must read the host's buffer without changing it.
    EXPECT_EQ(values, c.buffer) << "a write changed the host's buffer";
    c.check(line.sim());
  }
}

// Every fault class, on every attempt: five requests under new TNS, one DLE
// ACK from the loop after each (plus the acknowledgement of each reply that
// came), the result by class, and the host's buffer untouched. The same fault
// once: the second attempt succeeds.
TEST_P(ReadWriteLine, FaultClassesOnARead) {
  struct Case {
    const char* name;
    Fault fault;
    int32_t result;
    const char* failedAttempt;  // what the driver sends for one failed attempt
  };
  // Local status 0x02 and the three link faults give QEL_COMM_FAILURE. Remote and extended status,
  // a wrong TNS and unswapped stations give QEL_REFUSED.
  const Case cases[] = {
      {"nak", Fault::Nak(), QEL_COMM_FAILURE, "FA"},
      {"enq", Fault::Enq(), QEL_COMM_FAILURE, "FA"},
      {"silence", Fault::NoAnswer(), QEL_COMM_FAILURE, "FA"},
      {"bad check", Fault::BadCheck(), QEL_COMM_FAILURE, "FAA"},
      {"local status", Fault::Status(0x02), QEL_COMM_FAILURE, "FAA"},
      {"remote status", Fault::Status(0x10), QEL_REFUSED, "FAA"},
      {"extended status", Fault::Status(0xF0, 0x06), QEL_REFUSED, "FAA"},
      {"wrong tns", Fault::WrongTns(), QEL_REFUSED, "FAA"},
      {"stations not swapped", Fault::NotSwapped(), QEL_REFUSED, "FAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverOnDf1sim line(crc(), 10, "N7:12 = 0x4321\n");
    // Starting at 0xFFFD makes the five attempts cross the 16-bit wrap: TNS 0xFFFE, 0xFFFF,
    // 0x0000, 0x0001 and 0x0002, leaving transaction at 2. Every retry takes the next number
    // rather than reusing the failed one.
    line.conn().transaction = 0xFFFD;
    // Scripting five faults fails every attempt, so exactly five requests show where the driver
    // stops retrying.
    line.sim().ScriptFaults(std::vector<Fault>(5, c.fault));
    uint16_t values[3] = {0xEEEE, 0xEEEE, 0xEEEE};
    ItemRequest item = Item('N', 7, 12, 0, 0, 1, values);
    EXPECT_EQ(line.Call(QEL_OP_READ_VALUE, &item), c.result);
    const std::string failed = Repeat(c.failedAttempt, 5);
    EXPECT_EQ(line.Shape(failed.size()), failed);
    const std::vector<Bytes> requests = line.Requests();
    ASSERT_EQ(requests.size(), 5u);
    const uint16_t tns[] = {0xFFFE, 0xFFFF, 0x0000, 0x0001, 0x0002};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(requests[i], Header(0xA2, 2, tns[i], 7, 0x89, 12, 0)) << i;
    EXPECT_EQ(line.conn().transaction, 2);
    // The slot a value read fills keeps its 0xEEEE after a failed read.
    EXPECT_EQ(values[1], 0xEEEE);

    // With one scripted fault, the retry succeeds: TNS 1 fails and TNS 2 brings 0x4321 into
    // values[1], while values[0] stays 0xEEEE.
    line.Clear();
    line.conn().transaction = 0;
    line.sim().ScriptFault(c.fault);
    values[1] = 0xEEEE;
    item = Item('N', 7, 12, 0, 0, 1, values);
    EXPECT_EQ(line.Call(QEL_OP_READ_VALUE, &item), QEL_OK);
    const std::string recovered = std::string(c.failedAttempt) + "FA";
    EXPECT_EQ(line.Shape(recovered.size()), recovered);
    EXPECT_EQ(line.Requests(),
              (std::vector<Bytes>{Header(0xA2, 2, 1, 7, 0x89, 12, 0), Header(0xA2, 2, 2, 7, 0x89, 12, 0)}));
    EXPECT_EQ(values[0], 0xEEEE);
    EXPECT_EQ(values[1], 0x4321);
    EXPECT_EQ(line.conn().transaction, 2);
  }
}

TEST_P(ReadWriteLine, FaultClassesOnWrites) {
  // A refused string write is sent five times and changes nothing.
  {
    DriverOnDf1sim line(crc(), 10, "G9:3 = \"OLD\"\n");
    line.sim().ScriptFaults(std::vector<Fault>(5, Fault::Status(0x10)));
    char text[] = "NEW";
    ItemRequest item = Item('G', 9, 3, 0, QEL_TYPE_STRING, 1, text);
    EXPECT_EQ(line.Call(QEL_OP_WRITE_VALUE, &item), QEL_REFUSED);
    // Each refused attempt shows the request, the driver's ACK and the acknowledgement of the
    // status reply.
    EXPECT_EQ(line.Shape(15), Repeat("FAA", 5));
    const std::vector<Bytes> requests = line.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      // "NEW" goes out with its characters swapped within each word: 'E','N' then 0,'W'. The TNS
      // runs from 1 to 5, one per attempt.
      EXPECT_EQ(requests[i], Concat(Header(0xAB, 6, static_cast<uint16_t>(i + 1), 9, 0x8D, 3, 0),
                                    {0xFF, 0xFF, 0x03, 0x00, 'E', 'N', 0x00, 'W'}))
          << i;
    }
    // After five refusals, the table still holds the old string.
    EXPECT_EQ(line.sim().String("G9:3"), "OLD");
  }
  // A bit write whose first request is refused at the link goes through on
  // the second.
  {
    DriverOnDf1sim line(crc(), 10, "B3:1 = 0x00F0\n");
    line.sim().ScriptFault(Fault::Nak());
    uint16_t values[2] = {0, 1};
    // Bit 0 with a second slot of 1 sends mask 1 and value 0xFFFF, so B3:1 turns from 0x00F0 into
    // 0x00F1.
    ItemRequest item = Item('B', 3, 1, 0, QEL_TYPE_BIT, 1, values, 0);
    EXPECT_EQ(line.Call(QEL_OP_WRITE_VALUE, &item), QEL_OK);
    EXPECT_EQ(line.Shape(4), "FAFA");
    EXPECT_EQ(line.Requests(),
              (std::vector<Bytes>{Concat(Header(0xAB, 2, 1, 3, 0x85, 1, 0), {1, 0, 0xFF, 0xFF}),
                                  Concat(Header(0xAB, 2, 2, 3, 0x85, 1, 0), {1, 0, 0xFF, 0xFF})}));
    EXPECT_EQ(line.sim().Word("B3:1"), 0x00F1);
  }
  // A block write that never gets an answer fails after five time-outs.
  {
    DriverOnDf1sim line(crc(), 10);
    line.sim().ScriptFaults(std::vector<Fault>(5, Fault::NoAnswer()));
    uint16_t values[2] = {0x1111, 0x2222};
    ItemRequest item = Item('N', 7, 0, 0, 0, 2, values);
    EXPECT_EQ(line.Call(QEL_OP_WRITE_BLOCK, &item), QEL_COMM_FAILURE);
    EXPECT_EQ(line.Shape(10), Repeat("FA", 5));
    // From 0, each time-out took one TNS, so five attempts leave 5.
    EXPECT_EQ(line.conn().transaction, 5);
  }
}

// The controller's string length is not trusted: a length byte above 82
// stores 82 characters and a terminator, within the host's 83 bytes.
TEST_P(ReadWriteLine, OverlongStringLengthFromTheController) {
  DriverOnDf1sim line(crc(), 15);
  std::string text;
  for (int i = 0; i < 82; ++i) text += static_cast<char>('A' + i % 26);
  line.sim().SetString("G9:4", text);
  // String elements are 84 bytes apart, so offset 4*84 is G9:4's length word, here 0xFF, 0x00, a
  // length of 255.
  line.sim().WithTable([](df1sim::DataTable& table) { table.SetBytes(9, 4 * 84, {0xFF, 0x00}); });
  std::array<char, 100> values;
  values.fill('#');
  ItemRequest item = Item('G', 9, 4, 0, QEL_TYPE_STRING, 1, values.data());
  EXPECT_EQ(line.Call(QEL_OP_READ_VALUE, &item), QEL_OK);
  EXPECT_EQ(std::string(values.data()), text);
  // The 82 characters and the terminator fill values[0..82], and values[83] keeps '#'.
  EXPECT_EQ(values[83], '#');
}

// Requests refused before the line: none of them reaches the simulator (the
// one request it sees is the good read after them, under TNS 1), and none
// changes count, values or the host's buffer.
TEST_P(ReadWriteLine, RefusedRequestsNeverReachTheLine) {
  struct Case {
    const char* name;
    int32_t opcode;
    ItemRequest item;
  };
  std::array<uint8_t, 400> values;
  auto widened = Item('N', 7, 0, 0, 0, 1, nullptr);
  widened.address.elementWidth = 32;
  // 128 integers and 64 floats are 256 bytes, and 43 timers are 258 at 6 each; all are past the
  // one-byte size field. A two-timer preset write is refused while a one-timer write passes
  // elsewhere. Bits run 0 to 15, and a 32-bit width on an N file and file type P are refused too.
  const std::vector<Case> cases = {
      {"128 integers", QEL_OP_READ_BLOCK, Item('N', 7, 0, 0, 0, 128, nullptr)},
      {"43 timers", QEL_OP_READ_BLOCK, Item('T', 4, 0, 2, 0, 43, nullptr)},
      {"64 floats", QEL_OP_READ_BLOCK, Item('F', 8, 0, 0, QEL_TYPE_FLOAT, 64, nullptr)},
      {"negative count", QEL_OP_READ_BLOCK, Item('N', 7, 0, 0, 0, -2, nullptr)},
      {"64 floats written", QEL_OP_WRITE_BLOCK, Item('F', 8, 0, 0, QEL_TYPE_FLOAT, 64, nullptr)},
      {"two timers written", QEL_OP_WRITE_BLOCK, Item('T', 4, 0, 1, 0, 2, nullptr)},
      {"bit 16", QEL_OP_READ_VALUE, Item('B', 3, 0, 0, QEL_TYPE_BIT, 1, nullptr, 16)},
      {"bit 16 written", QEL_OP_WRITE_VALUE, Item('B', 3, 0, 0, QEL_TYPE_BIT, 1, nullptr, 16)},
      {"32-bit integer", QEL_OP_READ_VALUE, widened},
      {"file type P", QEL_OP_WRITE_VALUE, Item('P', 7, 0, 0, 0, 1, nullptr)},
  };
  // One fixture serves every case, so transaction still being 0 afterwards shows no case used a
  // TNS.
  DriverOnDf1sim line(crc(), 15, "N7:1 = 77\n");
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    values.fill(0xEE);
    c.item.values = values.data();
    const ItemRequest before = c.item;
    EXPECT_EQ(line.Call(c.opcode, &c.item), QEL_REFUSED);
    EXPECT_EQ(c.item.count, before.count);
    EXPECT_EQ(c.item.values, before.values);
    // All 400 bytes must still be 0xEE.
    EXPECT_EQ(std::count(values.begin(), values.end(), 0xEE), static_cast<long>(values.size()));
  }
  EXPECT_EQ(line.conn().transaction, 0);
  uint16_t word[2] = {0, 0};
  ItemRequest good = Item('N', 7, 1, 0, 0, 1, word);
  EXPECT_EQ(line.Call(QEL_OP_READ_VALUE, &good), QEL_OK);
  EXPECT_EQ(line.Shape(2), "FA");
  // The first request to reach the line carries TNS 1.
  EXPECT_EQ(line.Requests(), std::vector<Bytes>{Header(0xA2, 2, 1, 7, 0x89, 1, 0)});
  EXPECT_EQ(word[1], 77);
}

// The largest blocks whose byte size fits the field come back whole: 42
// timer accumulators (252 bytes asked for) land in 42 consecutive words.
TEST_P(ReadWriteLine, LargestTimerBlockReadsEveryElement) {
  DriverOnDf1sim line(crc(), 15);
  // The accumulators of T4:10..51 are set to 1000, 1003, 1006 and so on, 3 apart.
  for (int i = 0; i < 42; ++i) line.sim().SetWord(4, 10 + i, 2, static_cast<uint16_t>(1000 + i * 3));
  std::array<uint16_t, 50> values;
  values.fill(0xEEEE);
  ItemRequest item = Item('T', 4, 10, 2, 0, 42, values.data());
  EXPECT_EQ(line.Call(QEL_OP_READ_BLOCK, &item), QEL_OK);
  ASSERT_EQ(line.Requests().size(), 1u);
  // 42 timers at 6 bytes each ask for 252, the largest multiple of 6 that fits the size byte.
  EXPECT_EQ(line.Requests()[0], Header(0xA2, 252, 1, 4, 0x86, 10, 2));
  for (int i = 0; i < 42; ++i) EXPECT_EQ(values[i], 1000 + i * 3) << i;
  EXPECT_EQ(values[42], 0xEEEE);
  // The count is 252 / 2 = 126 reply words, and values[42] past the 42 accumulators stays
  // untouched.
  EXPECT_EQ(item.count, 126);
}
