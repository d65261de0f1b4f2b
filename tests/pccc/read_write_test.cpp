// Reads and writes against a controller played on a pseudo-terminal: the
// request bytes on the line, the host's value buffer, the attempt loop, and
// the requests the driver refuses without touching the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "df1/frame.h"
#include "driver/entry.h"
#include "scripted_controller.h"
#include "support/df1_frames.h"

using namespace rwtest;
using qel::df1::kAck;
using qel::df1::kDle;
using qel::df1::kNak;

namespace {

constexpr uint32_t Location(uint32_t file, uint32_t element, uint32_t subElement = 0) {
  return element | file << 12 | subElement << 24;
}

ItemRequest Item(char fileType, uint32_t location, int32_t dataType, int32_t count, void* values,
                 int32_t bit = QEL_NO_BIT) {
  ItemRequest item{};
  item.address = {1, fileType, location, bit, fileType == 'F' ? 32 : 16};
  item.dataType = dataType;
  item.count = count;
  item.values = values;
  return item;
}

struct Outcome {
  int32_t result;
  std::vector<LineEvent> line;
};

Outcome Call(ScriptedController& controller, int32_t opcode, ItemRequest& item, Script script) {
  controller.Start(std::move(script));
  QelRequest request{&controller.conn, opcode, 0, 0, &item};
  const int32_t result = qel::Dispatch(&request);
  return {result, controller.Stop()};
}

Script Answer(bool crc, Bytes data, uint8_t status = 0) {
  return [=](const Bytes& request, int) { return AckAndReply(request, crc, status, data); };
}

// The frames the driver sent, in order.
std::vector<Bytes> Requests(const std::vector<LineEvent>& line) {
  std::vector<Bytes> out;
  for (const LineEvent& event : line) {
    if (event.kind == LineEvent::kFrame) out.push_back(event.message);
  }
  return out;
}

// The line as letters: F a frame with a good check, A a DLE ACK, ? anything else.
std::string Shape(const std::vector<LineEvent>& line) {
  std::string shape;
  for (const LineEvent& event : line) {
    shape += event.kind == LineEvent::kAck                      ? 'A'
             : event.kind == LineEvent::kFrame && event.checkOk ? 'F'
                                                                : '?';
  }
  return shape;
}

using qel::test::RequestHeader;

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Buffer(const void* values, size_t n) {
  const auto* p = static_cast<const uint8_t*>(values);
  return Bytes(p, p + n);
}

class ReadWrite : public ::testing::TestWithParam<bool> {
 protected:
  bool crc() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(CheckModes, ReadWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Crc" : "Bcc"; });

}  // namespace

// Each read: the request on the line, the reply's data, and what the host's
// buffer, count and values hold afterwards.
TEST_P(ReadWrite, ReadsStoreTheReplyInTheHostLayout) {
  struct Case {
    const char* name;
    int32_t opcode;
    char fileType;
    uint32_t location;
    int32_t dataType;
    int32_t count;
    int32_t bit;
    Bytes request;
    Bytes replyData;
    Bytes buffer;  // the host's buffer afterwards, from its start; 0xEE never written
    int32_t countAfter;
    ptrdiff_t valuesMoved;
  };
  Bytes floatOne = {0x00, 0x00, 0x80, 0x3F};
  Bytes timers(18);
  for (size_t i = 0; i < timers.size(); ++i) timers[i] = static_cast<uint8_t>(0x30 + i);
  Bytes tenWords(20);
  for (size_t i = 0; i < tenWords.size(); ++i) tenWords[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes hello = {0x05, 0x00, 0x45, 0x48, 0x4C, 0x4C, 0x00, 0x4F};
  hello.resize(84, 0x21);
  Bytes empty(84, 0x41);
  empty[0] = 0;
  empty[1] = 0;
  const Bytes header = RequestHeader(0xA2, 84, 9, 0x8D, 3, 0);
  const Bytes kStringRequest(header.begin(), header.begin() + 15);
  Bytes nulInside = {0x04, 0x00, 0x41, 0x42, 0x43, 0x00};
  nulInside.resize(84, 0x44);

  const std::vector<Case> cases = {
      {"integer value",
       QEL_OP_READ_VALUE,
       'N',
       Location(7, 12),
       0,
       5,
       QEL_NO_BIT,
       RequestHeader(0xA2, 2, 7, 0x89, 12, 0),
       {0x34, 0x12},
       {0xEE, 0xEE, 0x34, 0x12, 0xEE, 0xEE},
       1,
       2},
      {"float value",
       QEL_OP_READ_VALUE,
       'F',
       Location(8, 0),
       QEL_TYPE_FLOAT,
       3,
       QEL_NO_BIT,
       RequestHeader(0xA2, 4, 8, 0x8A, 0, 0),
       floatOne,
       {0x00, 0x00, 0x80, 0x3F, 0xEE, 0xEE},
       1,
       0},
      {"three timer accumulators",
       QEL_OP_READ_BLOCK,
       'T',
       Location(4, 2, 2),
       0,
       3,
       QEL_NO_BIT,
       RequestHeader(0xA2, 18, 4, 0x86, 2, 2),
       timers,
       {0x30, 0x31, 0x36, 0x37, 0x3C, 0x3D, 0xEE, 0xEE},
       9,
       0},
      {"one counter preset",
       QEL_OP_READ_BLOCK,
       'C',
       Location(5, 1, 1),
       0,
       1,
       QEL_NO_BIT,
       RequestHeader(0xA2, 2, 5, 0x87, 1, 1),
       {0x64, 0x00},
       {0x64, 0x00, 0xEE, 0xEE},
       1,
       0},
      {"ten integers", QEL_OP_READ_BLOCK, 'N', Location(7, 0), 0, 10, QEL_NO_BIT,
       RequestHeader(0xA2, 20, 7, 0x89, 0, 0), tenWords, Concat(tenWords, {0xEE, 0xEE}), 10, 0},
      {"no elements",
       QEL_OP_READ_BLOCK,
       'N',
       Location(7, 0),
       0,
       0,
       QEL_NO_BIT,
       RequestHeader(0xA2, 0, 7, 0x89, 0, 0),
       {},
       {0xEE, 0xEE},
       0,
       0},
      {"bit 13 set",
       QEL_OP_READ_VALUE,
       'B',
       Location(3, 5),
       QEL_TYPE_BIT,
       4,
       13,
       RequestHeader(0xA2, 2, 3, 0x85, 5, 0),
       {0x00, 0x20},
       {0xEE, 0xEE, 0x01, 0x00, 0xEE, 0xEE},
       4,
       0},
      {"bit 12 clear",
       QEL_OP_READ_VALUE,
       'B',
       Location(3, 5),
       QEL_TYPE_BIT,
       4,
       12,
       RequestHeader(0xA2, 2, 3, 0x85, 5, 0),
       {0x00, 0x20},
       {0xEE, 0xEE, 0x00, 0x00, 0xEE, 0xEE},
       4,
       0},
      {"timer done bit in the control word",
       QEL_OP_READ_VALUE,
       'T',
       Location(4, 2, 0),
       QEL_TYPE_BIT,
       1,
       13,
       RequestHeader(0xA2, 2, 4, 0x86, 2, 0),
       {0xFF, 0xDF},
       {0xEE, 0xEE, 0x00, 0x00},
       1,
       0},
      {"string",
       QEL_OP_READ_VALUE,
       'G',
       Location(9, 3),
       QEL_TYPE_STRING,
       1,
       QEL_NO_BIT,
       kStringRequest,
       hello,
       {'H', 'E', 'L', 'L', 'O', 0, 0xEE},
       1,
       0},
      {"empty string",
       QEL_OP_READ_VALUE,
       'G',
       Location(9, 3),
       QEL_TYPE_STRING,
       1,
       QEL_NO_BIT,
       kStringRequest,
       empty,
       {0, 0xEE},
       1,
       0},
      {"NUL inside a string ends it",
       QEL_OP_READ_VALUE,
       'G',
       Location(9, 3),
       QEL_TYPE_STRING,
       1,
       QEL_NO_BIT,
       kStringRequest,
       nulInside,
       {'B', 'A', 0, 0xEE},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedController controller(crc());
    std::array<uint8_t, 300> values;
    values.fill(0xEE);
    ItemRequest item = Item(c.fileType, c.location, c.dataType, c.count, values.data(), c.bit);
    const Outcome out = Call(controller, c.opcode, item, Answer(crc(), c.replyData));
    EXPECT_EQ(out.result, QEL_OK);
    EXPECT_EQ(Shape(out.line), "FA");
    EXPECT_EQ(Requests(out.line), std::vector<Bytes>{c.request});
    EXPECT_EQ(Buffer(values.data(), c.buffer.size()), c.buffer);
    EXPECT_EQ(item.count, c.countAfter);
    EXPECT_EQ(static_cast<uint8_t*>(item.values) - values.data(), c.valuesMoved);
    EXPECT_EQ(controller.conn.transaction, 1);
  }
}

// The controller's length byte is not trusted: a string element holds at most
// 82 characters, and the host's buffer 83 bytes.
TEST_P(ReadWrite, OverlongStringLengthIsCutAt82Characters) {
  for (uint8_t length : {82, 83, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(length));
    ScriptedController controller(crc());
    Bytes data(84);
    data[0] = length;
    data[1] = 0;
    for (size_t i = 2; i < data.size(); ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
    std::array<uint8_t, 100> values;
    values.fill(0xEE);
    ItemRequest item = Item('G', Location(9, 3), QEL_TYPE_STRING, 1, values.data());
    const Outcome out = Call(controller, QEL_OP_READ_VALUE, item, Answer(crc(), data));
    ASSERT_EQ(out.result, QEL_OK);
    std::string expected;
    for (size_t j = 0; j < 82; j += 2) {
      expected += static_cast<char>(data[3 + j]);
      expected += static_cast<char>(data[2 + j]);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(values.data())), expected);
    EXPECT_EQ(values[82], 0);
    EXPECT_EQ(values[83], 0xEE) << "wrote past the host's 83 bytes";
  }
}

// The largest blocks whose byte size fits its one-byte field go out whole and
// come back whole.
TEST_P(ReadWrite, LargestBlocksThatFitAreReadWhole) {
  struct Case {
    char fileType;
    uint32_t location;
    int32_t count;
    uint8_t byteSize;
    size_t stored;  // bytes stored in the host's buffer
  } cases[] = {{'N', Location(7, 0), 127, 254, 254},
               {'F', Location(8, 0), 63, 252, 252},
               {'R', Location(6, 0, 1), 42, 252, 84}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileType);
    ScriptedController controller(crc());
    Bytes data(c.byteSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    std::array<uint8_t, 300> values;
    values.fill(0xEE);
    ItemRequest item = Item(c.fileType, c.location, 0, c.count, values.data());
    const Outcome out = Call(controller, QEL_OP_READ_BLOCK, item, Answer(crc(), data));
    ASSERT_EQ(out.result, QEL_OK);
    ASSERT_EQ(Requests(out.line).size(), 1u);
    EXPECT_EQ(Requests(out.line)[0][7], c.byteSize);
    if (c.fileType == 'R') {
      for (size_t i = 0; i < 42; ++i) {
        EXPECT_EQ(values[2 * i], data[6 * i]) << i;
        EXPECT_EQ(values[2 * i + 1], data[6 * i + 1]) << i;
      }
    } else {
      EXPECT_EQ(Buffer(values.data(), c.stored), data);
    }
    EXPECT_EQ(values[c.stored], 0xEE);
  }
}

// Each write: the request on the line; the host's buffer is only read.
TEST_P(ReadWrite, WritesSendTheHostBufferAsLaidOut) {
  struct Case {
    const char* name;
    int32_t opcode;
    char fileType;
    uint32_t location;
    int32_t dataType;
    int32_t count;
    int32_t bit;
    Bytes buffer;
    Bytes request;
    int32_t countAfter;
    ptrdiff_t valuesMoved;
  };
  Bytes hundred(101, 'q');
  hundred[100] = 0;
  for (size_t i = 0; i < 80; ++i) hundred[i] = static_cast<uint8_t>('0' + i % 10);
  Bytes eighty = {0xFF, 0xFF, 80, 0x00};
  for (size_t j = 0; j < 80; j += 2) {
    eighty.push_back(hundred[j + 1]);
    eighty.push_back(hundred[j]);
  }
  Bytes tenWords(20);
  for (size_t i = 0; i < tenWords.size(); ++i) tenWords[i] = static_cast<uint8_t>(0x50 + i);
  Bytes fiveFloats(20);
  for (size_t i = 0; i < fiveFloats.size(); ++i) fiveFloats[i] = static_cast<uint8_t>(0x90 + i);

  const std::vector<Case> cases = {
      {"integer value",
       QEL_OP_WRITE_VALUE,
       'N',
       Location(7, 12),
       0,
       9,
       QEL_NO_BIT,
       {0x34, 0x12, 0x05, 0x00},
       Concat(RequestHeader(0xAA, 2, 7, 0x89, 12, 0), {0x05, 0x00}),
       1,
       2},
      {"float value",
       QEL_OP_WRITE_VALUE,
       'F',
       Location(8, 1),
       QEL_TYPE_FLOAT,
       9,
       QEL_NO_BIT,
       {0x00, 0x00, 0x80, 0x3F},
       Concat(RequestHeader(0xAA, 4, 8, 0x8A, 1, 0), {0x00, 0x00, 0x80, 0x3F}),
       1,
       0},
      {"bit 3 set",
       QEL_OP_WRITE_VALUE,
       'B',
       Location(3, 5),
       QEL_TYPE_BIT,
       9,
       3,
       {0x00, 0x00, 0x00, 0x01},
       Concat(RequestHeader(0xAB, 2, 3, 0x85, 5, 0), {0x08, 0x00, 0xFF, 0xFF}),
       9,
       0},
      {"bit 15 clear",
       QEL_OP_WRITE_VALUE,
       'N',
       Location(7, 5),
       QEL_TYPE_BIT,
       9,
       15,
       {0xFF, 0xFF, 0x00, 0x00},
       Concat(RequestHeader(0xAB, 2, 7, 0x89, 5, 0), {0x00, 0x80, 0x00, 0x00}),
       9,
       0},
      {"counter bit in the control word",
       QEL_OP_WRITE_VALUE,
       'C',
       Location(5, 1, 0),
       QEL_TYPE_BIT,
       1,
       14,
       {0x00, 0x00, 0x07, 0x00},
       Concat(RequestHeader(0xAB, 2, 5, 0x87, 1, 0), {0x00, 0x40, 0xFF, 0xFF}),
       1,
       0},
      {"string XYZ",
       QEL_OP_WRITE_VALUE,
       'G',
       Location(9, 3),
       QEL_TYPE_STRING,
       1,
       QEL_NO_BIT,
       {'X', 'Y', 'Z', 0},
       Concat(RequestHeader(0xAB, 6, 9, 0x8D, 3, 0), {0xFF, 0xFF, 0x03, 0x00, 0x59, 0x58, 0x00, 0x5A}),
       1,
       0},
      {"empty string",
       QEL_OP_WRITE_VALUE,
       'G',
       Location(9, 3),
       QEL_TYPE_STRING,
       1,
       QEL_NO_BIT,
       {0, 'X'},
       Concat(RequestHeader(0xAB, 2, 9, 0x8D, 3, 0), {0xFF, 0xFF, 0x00, 0x00}),
       1,
       0},
      {"string of 100 sent as 80", QEL_OP_WRITE_VALUE, 'G', Location(9, 3), QEL_TYPE_STRING, 1, QEL_NO_BIT,
       hundred, Concat(RequestHeader(0xAB, 82, 9, 0x8D, 3, 0), eighty), 1, 0},
      {"ten integers", QEL_OP_WRITE_BLOCK, 'N', Location(7, 0), 0, 10, QEL_NO_BIT, tenWords,
       Concat(RequestHeader(0xAA, 20, 7, 0x89, 0, 0), tenWords), 10, 0},
      {"five floats", QEL_OP_WRITE_BLOCK, 'F', Location(8, 0), QEL_TYPE_FLOAT, 5, QEL_NO_BIT, fiveFloats,
       Concat(RequestHeader(0xAA, 20, 8, 0x8A, 0, 0), fiveFloats), 5, 0},
      {"one timer preset",
       QEL_OP_WRITE_BLOCK,
       'T',
       Location(4, 2, 1),
       0,
       1,
       QEL_NO_BIT,
       {0x10, 0x27},
       Concat(RequestHeader(0xAA, 2, 4, 0x86, 2, 1), {0x10, 0x27}),
       1,
       0},
      {"no elements",
       QEL_OP_WRITE_BLOCK,
       'N',
       Location(7, 0),
       0,
       0,
       QEL_NO_BIT,
       {0x11},
       RequestHeader(0xAA, 0, 7, 0x89, 0, 0),
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedController controller(crc());
    Bytes values = c.buffer;
    ItemRequest item = Item(c.fileType, c.location, c.dataType, c.count, values.data(), c.bit);
    const Outcome out = Call(controller, c.opcode, item, Answer(crc(), {}));
    EXPECT_EQ(out.result, QEL_OK);
    EXPECT_EQ(Shape(out.line), "FA");
    EXPECT_EQ(Requests(out.line), std::vector<Bytes>{c.request});
    EXPECT_EQ(values, c.buffer);
    EXPECT_EQ(item.count, c.countAfter);
    EXPECT_EQ(static_cast<uint8_t*>(item.values) - values.data(), c.valuesMoved);
  }
}

// A failed attempt is followed by one DLE ACK and a retry that differs only
// in its TNS; the buffer is written only by the attempt that succeeds.
TEST_P(ReadWrite, RetryAfterAFailureAsksForTheSameWords) {
  ScriptedController controller(crc());
  Bytes data(12);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  std::array<uint8_t, 16> values;
  values.fill(0xEE);
  ItemRequest item = Item('C', Location(5, 0, 2), 0, 2, values.data());
  const bool crcMode = crc();
  const Outcome out = Call(controller, QEL_OP_READ_BLOCK, item, [=](const Bytes& request, int index) {
    return index == 0 ? Bytes{kDle, kNak} : AckAndReply(request, crcMode, 0, data);
  });
  EXPECT_EQ(out.result, QEL_OK);
  EXPECT_EQ(Shape(out.line), "FAFA");
  const std::vector<Bytes> requests = Requests(out.line);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], RequestHeader(0xA2, 12, 5, 0x87, 0, 2, 1));
  EXPECT_EQ(requests[1], RequestHeader(0xA2, 12, 5, 0x87, 0, 2, 2));
  EXPECT_EQ(Buffer(values.data(), 6), (Bytes{0x01, 0x02, 0x07, 0x08, 0xEE, 0xEE}));
  EXPECT_EQ(controller.conn.transaction, 2);
  EXPECT_EQ(item.count, 6);
}

TEST_P(ReadWrite, FiveRefusalsEachUnderANewTns) {
  ScriptedController controller(crc());
  controller.conn.transaction = 0xFFFE;  // wraps on the way
  std::array<uint8_t, 8> values;
  values.fill(0xEE);
  ItemRequest item = Item('N', Location(7, 1), 0, 1, values.data());
  const Outcome out = Call(controller, QEL_OP_READ_VALUE, item, Answer(crc(), {0x01, 0x02}, 0x10));
  EXPECT_EQ(out.result, QEL_REFUSED);
  // Each reply is acknowledged on reception, then once more by the loop.
  EXPECT_EQ(Shape(out.line), "FAAFAAFAAFAAFAA");
  const std::vector<Bytes> requests = Requests(out.line);
  ASSERT_EQ(requests.size(), 5u);
  const uint16_t tns[] = {0xFFFF, 0x0000, 0x0001, 0x0002, 0x0003};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(requests[i][4] | requests[i][5] << 8, tns[i]) << i;
    Bytes rest = requests[i];
    rest[4] = rest[5] = 0;
    EXPECT_EQ(rest, RequestHeader(0xA2, 2, 7, 0x89, 1, 0, 0)) << i;
  }
  EXPECT_EQ(controller.conn.transaction, 3);
  EXPECT_EQ(values[2], 0xEE);
  EXPECT_EQ(values[3], 0xEE);
}

// Requests the driver turns down before the line: nothing is sent, and
// transaction, count, values and the buffer keep what they held.
TEST_P(ReadWrite, RefusedWithoutAnExchange) {
  struct Case {
    const char* name;
    int32_t opcode;
    char fileType;
    int32_t elementWidth;
    int32_t dataType;
    int32_t count;
    int32_t bit;
  };
  const Case cases[] = {
      // Byte sizes that would not fit the one-byte field (and would wrap to
      // a short block reported as success) or counts below zero.
      {"128 integers", QEL_OP_READ_BLOCK, 'N', 16, 0, 128, QEL_NO_BIT},
      {"64 floats", QEL_OP_READ_BLOCK, 'F', 32, QEL_TYPE_FLOAT, 64, QEL_NO_BIT},
      {"43 timers", QEL_OP_READ_BLOCK, 'T', 16, 0, 43, QEL_NO_BIT},
      {"huge count", QEL_OP_READ_BLOCK, 'N', 16, 0, 0x40000000, QEL_NO_BIT},
      {"negative read count", QEL_OP_READ_BLOCK, 'N', 16, 0, -1, QEL_NO_BIT},
      {"128 integers written", QEL_OP_WRITE_BLOCK, 'N', 16, 0, 128, QEL_NO_BIT},
      {"64 floats written", QEL_OP_WRITE_BLOCK, 'F', 32, QEL_TYPE_FLOAT, 64, QEL_NO_BIT},
      {"negative write count", QEL_OP_WRITE_BLOCK, 'B', 16, 0, -5, QEL_NO_BIT},
      // Blocks of elements that are not single words.
      {"two timers written", QEL_OP_WRITE_BLOCK, 'T', 16, 0, 2, QEL_NO_BIT},
      {"two strings written", QEL_OP_WRITE_BLOCK, 'G', 16, QEL_TYPE_STRING, 2, QEL_NO_BIT},
      // Bits outside a word.
      {"read bit 16", QEL_OP_READ_VALUE, 'B', 16, QEL_TYPE_BIT, 1, 16},
      {"read bit -1", QEL_OP_READ_VALUE, 'N', 16, 0, 1, -1},
      {"write bit 31", QEL_OP_WRITE_VALUE, 'N', 16, QEL_TYPE_BIT, 1, 31},
      // Letters and widths the parser never produces.
      {"file type P", QEL_OP_READ_VALUE, 'P', 16, 0, 1, QEL_NO_BIT},
      {"lower-case n", QEL_OP_READ_BLOCK, 'n', 16, 0, 1, QEL_NO_BIT},
      {"file type X written", QEL_OP_WRITE_VALUE, 'X', 16, 0, 1, QEL_NO_BIT},
      {"32-bit integer", QEL_OP_READ_VALUE, 'N', 32, 0, 1, QEL_NO_BIT},
      {"16-bit float", QEL_OP_READ_BLOCK, 'F', 16, QEL_TYPE_FLOAT, 2, QEL_NO_BIT},
      {"16-bit float written", QEL_OP_WRITE_VALUE, 'F', 16, QEL_TYPE_FLOAT, 1, QEL_NO_BIT},
      {"32-bit string written", QEL_OP_WRITE_VALUE, 'G', 32, QEL_TYPE_STRING, 1, QEL_NO_BIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedController controller(crc());
    controller.conn.transaction = 0x1234;
    std::array<uint8_t, 600> values;
    values.fill(0xEE);
    ItemRequest item = Item(c.fileType, Location(7, 0), c.dataType, c.count, values.data(), c.bit);
    item.address.elementWidth = c.elementWidth;
    const ItemRequest before = item;
    const Outcome out = Call(controller, c.opcode, item, Answer(crc(), Bytes(255, 0x55)));
    EXPECT_EQ(out.result, QEL_REFUSED);
    EXPECT_EQ(Shape(out.line), "");
    EXPECT_EQ(controller.conn.transaction, 0x1234);
    EXPECT_EQ(item.count, before.count);
    EXPECT_EQ(item.values, before.values);
    EXPECT_EQ(std::count(values.begin(), values.end(), 0xEE), static_cast<ptrdiff_t>(values.size()));
  }
}

TEST(ReadWriteRequest, MissingRecordsAreRefused) {
  ConnState conn{};
  conn.transaction = 7;
  uint16_t values[2] = {0xEEEE, 0xEEEE};
  for (int32_t opcode : {QEL_OP_READ_VALUE, QEL_OP_READ_BLOCK, QEL_OP_WRITE_VALUE, QEL_OP_WRITE_BLOCK}) {
    SCOPED_TRACE(opcode);
    ItemRequest item = Item('N', Location(7, 0), 0, 1, values);
    QelRequest noConn{nullptr, opcode, 0, 0, &item};
    EXPECT_EQ(qel::Dispatch(&noConn), QEL_REFUSED);
    QelRequest noParams{&conn, opcode, 0, 0, nullptr};
    EXPECT_EQ(qel::Dispatch(&noParams), QEL_REFUSED);
    ItemRequest noValues = Item('N', Location(7, 0), 0, 5, nullptr);
    QelRequest withoutValues{&conn, opcode, 0, 0, &noValues};
    EXPECT_EQ(qel::Dispatch(&withoutValues), QEL_REFUSED);
    EXPECT_EQ(noValues.count, 5);
    EXPECT_EQ(noValues.values, nullptr);
    EXPECT_EQ(item.count, 1);
    EXPECT_EQ(item.values, static_cast<void*>(values));
    EXPECT_EQ(conn.transaction, 7);
    EXPECT_EQ(values[0], 0xEEEE);
    EXPECT_EQ(values[1], 0xEEEE);
  }
}

// Without an open port every attempt fails at its send.
TEST(ReadWriteRequest, ClosedConnectionFailsFiveTimes) {
  ConnState conn{};
  std::memcpy(conn.checksumMode, "BCC", 4);
  uint16_t values[2] = {0xEEEE, 0xEEEE};
  ItemRequest item = Item('N', Location(7, 0), 0, 1, values);
  QelRequest request{&conn, QEL_OP_READ_VALUE, 0, 0, &item};
  EXPECT_EQ(qel::Dispatch(&request), QEL_COMM_FAILURE);
  EXPECT_EQ(conn.transaction, 5);
  EXPECT_EQ(values[1], 0xEEEE);
}

// At 1200 baud the largest block write is about 2.1 s on the line, longer
// than the default reply time-out of 1 s: the wait for the acknowledgement
// runs from when the frame has left the port, so the write succeeds at its
// first attempt and the controller carries it out once.
TEST(SlowLine, LargestBlockWriteAt1200BaudIsCarriedOutOnce) {
  ScriptedController controller(false, 100, {1200, true});
  uint16_t values[116];
  for (int i = 0; i < 116; ++i) values[i] = static_cast<uint16_t>(i + 1);
  ItemRequest item = Item('N', Location(7, 0), 0, 116, values);
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = Call(controller, QEL_OP_WRITE_BLOCK, item, Answer(false, {}));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome.result, QEL_OK);
  EXPECT_EQ(Shape(outcome.line), "FA");
  ASSERT_EQ(Requests(outcome.line).size(), 1u);
  EXPECT_EQ(Requests(outcome.line)[0].size(), 16u + 232u);
  // The paced line really took the frame's line time.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
}
